#ifndef TESTS_WINDOWS_E2E_WINE_CRT_GAPS_H_
#define TESTS_WINDOWS_E2E_WINE_CRT_GAPS_H_

// Wine 8.0's ucrtbase.dll exports the C99 complex accessors (crealf,
// cimagf, cabsf, cargf, ...) as stubs that end the process when called,
// and numpy's core calls some of them as it initialises. Windows' own
// ucrtbase has them all.

namespace korvel_test {

// Under Wine only: points ucrtbase.dll's exports of those functions at
// implementations of this program's own, so that a module loaded later
// (numpy's) binds to them. Does nothing on Windows. Call before the first
// interpreter start, from one thread. Returns false, with nothing changed,
// when it could not.
bool FillWineCrtGaps();

}  // namespace korvel_test

#endif  // TESTS_WINDOWS_E2E_WINE_CRT_GAPS_H_
