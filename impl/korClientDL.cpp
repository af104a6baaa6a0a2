/*
 * korClientDL.cpp: the loader of optional shared libraries (TLS, Kerberos): open a library by
 * file name, through the normal search and then from this library's own directory; look
 * symbols up in it or in the process's global scope; bind a table of symbols.
 */
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "_korClientOS.h"

namespace {

// dlerror hands over the text of the latest failure and clears it, so a second call with no new
// failure gives null. That null becomes "" so the result can go straight to a %s.
const char *dlErrorText(void)
{
  const char *e_p = dlerror();
  return e_p != nullptr ? e_p : "";
}

// On success the caller owns the returned handle and must pass it to _korClient_closeSharedLib. On
// failure nothing is left allocated and err_p holds the reason, cut to errSize.
_korClient_libHandle_t openWithFlags(const char *path_p, char *err_p, size_t errSize)
{
  // The zeroed block leaves fileName empty, which _korClient_getSymbolFromSharedLib reads as "file
  // name not known yet".
  _korClient_libHandle_t h_p = (_korClient_libHandle_t)calloc(1, sizeof(_korClient_libHandle_s));
  if (h_p == nullptr) {
    snprintf(err_p, errSize, "%s", "out of memory");
    return nullptr;
  }
  /* Immediate binding; the library's symbols stay local to it. */
  h_p->osHandle = dlopen(path_p, RTLD_NOW | RTLD_LOCAL);
  if (h_p->osHandle == nullptr) {
    snprintf(err_p, errSize, "%s", dlErrorText());
    free(h_p);
    return nullptr;
  }
  return h_p;
}

/* Looks a symbol up through a dlsym handle (a library's, or RTLD_DEFAULT for the process's
 * global scope); a symbol that is missing and not optional is stored as the failure. */
void *lookUpSymbol(void *osHandle_p, const char *symbolName_p, bool optional)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Trying to load symbol '%s'", symbolName_p);
  // Drops any error left by an earlier call, so that the text read after dlsym belongs to this
  // lookup.
  dlerror();
  void *sym_p = dlsym(osHandle_p, symbolName_p);
  const char *err_p = dlErrorText();
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Tried to load symbol '%s', pointer: %p dlerror: %s", symbolName_p, sym_p,
                     err_p);
  if (sym_p == nullptr) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Could not load symbol '%s', error: %s (manual)", symbolName_p, err_p);
    if (!optional) {
      _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_INTERNAL_ERROR, KORCLIENT_LOG_ERROR,
                           "Could not load symbol '%s', error: %s", symbolName_p, err_p);
    }
  }
  return sym_p;
}

} // namespace

extern "C" {

// dladdr finds the loaded object that contains addr_p. The handle only receives the name and its
// osHandle is not consulted, so a handle that was never opened will do. On failure fileName keeps
// its old content.
korClient_returnCode_t _korClient_getLibraryFileName(_korClient_libHandle_t libHandle, const void *addr_p)
{
  if (libHandle == nullptr || addr_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  Dl_info info;
  if (dladdr(addr_p, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return KORCLIENT_FAIL;
  }
  snprintf(libHandle->fileName, sizeof(libHandle->fileName), "%s", info.dli_fname);
  return KORCLIENT_OK;
}

_korClient_libHandle_t _korClient_openSharedLib_complain(const char *libName_p, bool complain)
{
  // dlopen with a null path gives a handle to the main program, so a null name has to be stopped
  // before it gets there.
  if (libName_p == nullptr || libName_p[0] == '\0') {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Could not load library '%s', error: %s", "", "empty library name");
    return nullptr;
  }
  char err[512];
  _korClient_libHandle_t h_p = openWithFlags(libName_p, err, sizeof(err));
  if (h_p != nullptr) {
    return h_p;
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Could not load library '%s' without tweaking the path, error: %s", libName_p,
                     err);

  /* Next to this library's own file. Only a plain file name is looked for there: a name with
   * a directory part was already tried as the path it names. */
  _korClient_libHandle_s self;
  // This handle is scratch space for a file name; it is never opened and needs no close.
  memset(&self, 0, sizeof(self));
  // The address of a function from this very code makes dladdr name the binary that the code was
  // linked into.
  if (_korClient_getLibraryFileName(&self, (const void *)&_korClient_openSharedLib) == KORCLIENT_OK) {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "libkorClient found at '%s'", self.fileName);
    if (strchr(libName_p, '/') == nullptr) {
      char path[_KORCLIENT_LIB_FILENAME_SIZE];
      const char *slash_p = strrchr(self.fileName, '/');
      // The length includes the slash: "/opt/k/libkorClient.so" has its last slash at index 6, so
      // dirLen is 7, and "libssl.so" (9) gives the 16 characters "/opt/k/libssl.so". With no slash
      // the bare name is tried again.
      size_t dirLen = slash_p != nullptr ? (size_t)(slash_p - self.fileName) + 1 : 0;
      size_t nameLen = strlen(libName_p);
      // Strictly less, because the terminating zero copied with the name needs one more byte.
      if (dirLen + nameLen < sizeof(path)) {
        memcpy(path, self.fileName, dirLen);
        memcpy(path + dirLen, libName_p, nameLen + 1);
        // A second failure overwrites err, so the final message gives this attempt's reason; the
        // first one is only in the debug log.
        h_p = openWithFlags(path, err, sizeof(err));
        if (h_p != nullptr) {
          return h_p;
        }
      } else {
        snprintf(err, sizeof(err), "%s", "path too long");
      }
    }
  }
  if (complain) {
    _KORCLIENT_FAIL_TEXT(KORCLIENT_SUBCODE_LIBRARY_NOT_LOADED, KORCLIENT_LOG_ERROR,
                         "Could not load library '%s', error: %s", libName_p, err);
  } else {
    _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Could not load library '%s', error: %s", libName_p, err);
  }
  return nullptr;
}

_korClient_libHandle_t _korClient_openSharedLib(const char *libName_p)
{
  return _korClient_openSharedLib_complain(libName_p, true);
}

// Addresses obtained through the handle must not be used afterwards, since dlclose may unmap the
// library.
void _korClient_closeSharedLib(_korClient_libHandle_t libHandle)
{
  if (libHandle == nullptr) {
    return;
  }
  if (libHandle->osHandle != nullptr) {
    dlclose(libHandle->osHandle);
  }
  free(libHandle);
}

void *_korClient_getSymbolFromSharedLib(_korClient_libHandle_t libHandle, const char *symbolName_p, bool optional)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_getSymbolFromSharedLib called, %p, %s", (void *)libHandle,
                     symbolName_p != nullptr ? symbolName_p : "");
  if (libHandle == nullptr || symbolName_p == nullptr) {
    return nullptr;
  }
  void *sym_p = lookUpSymbol(libHandle->osHandle, symbolName_p, optional);
  // The file name is learned from the first symbol found. If that fails, "unknown" makes the field
  // non-empty, so later lookups don't try again.
  if (sym_p != nullptr && libHandle->fileName[0] == '\0') {
    if (_korClient_getLibraryFileName(libHandle, sym_p) != KORCLIENT_OK) {
      _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "Did not find file name for %s('%p')", symbolName_p, sym_p);
      snprintf(libHandle->fileName, sizeof(libHandle->fileName), "%s", "unknown");
    }
  }
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "returning symbol '%s', pointer: %p", symbolName_p, sym_p);
  return sym_p;
}

// Libraries opened by openWithFlags are not searched here, because RTLD_LOCAL keeps their symbols
// out of the global scope.
void *_korClient_getSymbolFromMain(const char *symbolName_p, bool optional)
{
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "_korClient_getSymbolFromMain called, %s",
                     symbolName_p != nullptr ? symbolName_p : "");
  if (symbolName_p == nullptr) {
    return nullptr;
  }
  void *sym_p = lookUpSymbol(RTLD_DEFAULT, symbolName_p, optional);
  _KORCLIENT_LOG_SDK(KORCLIENT_LOG_DEBUG, "returning symbol '%s', pointer: %p", symbolName_p, sym_p);
  return sym_p;
}

// When a required symbol is missing, the library stays open in *libHandle_p and the entries
// already bound keep their addresses, so the caller still has to close the handle.
korClient_returnCode_t _korClient_loadSymbolsFromLibrary(_korClient_libHandle_t *libHandle_p, const char *libName_p,
                                                         const _korClient_symTable_t *symTable_p, size_t size)
{
  if (libHandle_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  *libHandle_p = _korClient_openSharedLib_complain(libName_p, true);
  if (*libHandle_p == nullptr) {
    return KORCLIENT_FAIL;
  }
  for (size_t i = 0; i < size; i++) {
    void *sym_p = _korClient_getSymbolFromSharedLib(*libHandle_p, symTable_p[i].name_p, symTable_p[i].optional);
    // The address is stored before the check below, so a missing symbol sets its pointer to null
    // instead of leaving an old value.
    if (symTable_p[i].routine_p != nullptr) {
      *symTable_p[i].routine_p = sym_p;
    }
    if (sym_p == nullptr && !symTable_p[i].optional) {
      return KORCLIENT_FAIL;
    }
  }
  return KORCLIENT_OK;
}

// The result points into the handle: it is valid until the handle is closed, and empty until a
// first symbol has been found.
const char *_korClient_getSharedLibName(_korClient_libHandle_t libHandle)
{
  return libHandle != nullptr ? libHandle->fileName : nullptr;
}

} /* extern "C" */
