/* A library that imports one of dependency.c's builds by name: it loads only
   where the system finds that library. */
__declspec(dllimport) int korvel_dependency_value(void);

__declspec(dllexport) int korvel_needs_dependency_value(void) {
  return korvel_dependency_value();
}
