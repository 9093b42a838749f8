/* A library that another one imports (needs_dependency.c), for the tests of
   where the loader looks for a library's dependencies. */
__declspec(dllexport) int korvel_dependency_value(void) { return 42; }
