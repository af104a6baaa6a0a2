/* A small library for the loader tests: built into the directory of the library under test
 * and nowhere else. */
int kor_dltest_required(void)
{
  return 7;
}
int kor_dltest_other(void)
{
  return 8;
}
