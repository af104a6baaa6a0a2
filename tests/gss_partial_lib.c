/* A library that offers only the first four entry points the Kerberos binding needs, so that a
 * binding against it fails part-way (the test of a retry after a partial binding). */
int GSS_C_NT_HOSTBASED_SERVICE = 0;

int gss_import_name(void)
{
  return 0;
}

int gss_acquire_cred(void)
{
  return 0;
}

int gss_init_sec_context(void)
{
  return 0;
}
