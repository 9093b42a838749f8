/* A library named like the CPython runtime that is none: it exports none of
   CPython's functions. */
#if defined(_WIN32)
__declspec(dllexport)
#endif
    int korvel_not_python(void) {
  return 1;
}
