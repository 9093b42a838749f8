/*
 * Under Wine, redirects a fixed set of complex-number exports of ucrtbase.dll to the
 * implementations below, by editing the export table of the loaded module in memory. Each
 * replacement gets a small jump stub placed above the module, and the export's 32-bit offset is
 * then pointed at that stub. Only names resolved afterwards see the change, so the call has to
 * come before a library importing these functions is loaded. Outside Wine nothing is touched and
 * the result is true.
 */
#include "wine_crt_gaps.h"

#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace korvel_test {
namespace {

// The C runtime's complex types as Microsoft's compiler lays them out
// (_Fcomplex, _Dcomplex, _Lcomplex; its long double is a double), which
// also gives the calling convention: 8 bytes in a register, 16 by a
// pointer to a copy.
struct FloatComplex {
  float parts[2];
};
struct DoubleComplex {
  double parts[2];
};

float RealF(FloatComplex z) { return z.parts[0]; }
float ImagF(FloatComplex z) { return z.parts[1]; }
float AbsF(FloatComplex z) { return std::hypot(z.parts[0], z.parts[1]); }
float ArgF(FloatComplex z) { return std::atan2(z.parts[1], z.parts[0]); }
double Real(DoubleComplex z) { return z.parts[0]; }
double Imag(DoubleComplex z) { return z.parts[1]; }
double Abs(DoubleComplex z) { return std::hypot(z.parts[0], z.parts[1]); }
double Arg(DoubleComplex z) { return std::atan2(z.parts[1], z.parts[0]); }

struct Replacement {
  const char* name;
  void* function;
};

// An entry's index here is also its index in the stub block and in `entries`, which ties the three
// together.
const Replacement kReplacements[] = {
    {"crealf", reinterpret_cast<void*>(&RealF)},
    {"cimagf", reinterpret_cast<void*>(&ImagF)},
    {"cabsf", reinterpret_cast<void*>(&AbsF)},
    {"cargf", reinterpret_cast<void*>(&ArgF)},
    {"creal", reinterpret_cast<void*>(&Real)},
    {"cimag", reinterpret_cast<void*>(&Imag)},
    {"cabs", reinterpret_cast<void*>(&Abs)},
    {"carg", reinterpret_cast<void*>(&Arg)},
    {"creall", reinterpret_cast<void*>(&Real)},
    {"cimagl", reinterpret_cast<void*>(&Imag)},
    {"cabsl", reinterpret_cast<void*>(&Abs)},
    {"cargl", reinterpret_cast<void*>(&Arg)},
};
constexpr size_t kCount = sizeof(kReplacements) / sizeof(kReplacements[0]);

// An absolute jump: jmp [rip+0], then the target's address.
constexpr size_t kJumpSize = 14;

// Executable memory above `base`, within the 4 GiB an export's 32-bit
// offset reaches.
uint8_t* AllocateAbove(uintptr_t base, size_t size) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const uintptr_t step = info.dwAllocationGranularity;
  // The mask rounds down to the allocation granularity, a power of two: with base 0x180000000 and
  // a step of 0x10000 the first try is 0x181000000. VirtualAlloc fails where the range is taken,
  // so the loop moves on one step. Stopping at 0xF0000000 above the base keeps the whole block
  // within a DWORD offset.
  for (uintptr_t address = (base + 0x1000000) & ~(step - 1);
       address < base + 0xF0000000u; address += step) {
    void* memory = VirtualAlloc(reinterpret_cast<void*>(address), size,
                                MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (memory != nullptr) return static_cast<uint8_t*>(memory);
  }
  return nullptr;
}

}  // namespace

bool FillWineCrtGaps() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr ||
      GetProcAddress(ntdll, "wine_get_version") == nullptr) {
    return true;  // Windows
  }
  HMODULE crt = LoadLibraryW(L"ucrtbase.dll");
  if (crt == nullptr) return false;
  const uintptr_t base = reinterpret_cast<uintptr_t>(crt);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(
      base + directory.VirtualAddress);
  const auto* names =
      reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* ordinals =
      reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  auto* functions =
      reinterpret_cast<DWORD*>(base + exports->AddressOfFunctions);

  uint8_t* jumps = AllocateAbove(base, kCount * kJumpSize);
  if (jumps == nullptr) return false;
  DWORD* entries[kCount] = {};
  for (size_t i = 0; i < kCount; ++i) {
    for (DWORD n = 0; n < exports->NumberOfNames; ++n) {
      if (std::strcmp(reinterpret_cast<const char*>(base + names[n]),
                      kReplacements[i].name) == 0) {
        // names and ordinals run in parallel; the ordinal read here is already an index into
        // functions, without the directory's Base added.
        entries[i] = &functions[ordinals[n]];
      }
    }
    uint8_t* jump = jumps + i * kJumpSize;
    // With a zero displacement the jump reads its target from the 8 bytes right behind it, so no
    // register holding an argument is changed.
    const uint8_t opcode[6] = {0xFF, 0x25, 0, 0, 0, 0};
    std::memcpy(jump, opcode, sizeof(opcode));
    const uint64_t target =
        reinterpret_cast<uint64_t>(kReplacements[i].function);
    std::memcpy(jump + sizeof(opcode), &target, sizeof(target));
  }
  // The stubs become executable only once all are written, and before any export points at them.
  DWORD old_protection = 0;
  if (!VirtualProtect(jumps, kCount * kJumpSize, PAGE_EXECUTE_READ,
                      &old_protection)) {
    return false;
  }
  // The stored value is the stub's distance from the module's base: for a block at base +
  // 0x1000000, the stub of index 2 gives 0x100001C.
  for (size_t i = 0; i < kCount; ++i) {
    // A name the module doesn't export is skipped and doesn't make the call fail.
    if (entries[i] == nullptr) continue;
    DWORD protection = 0;
    if (!VirtualProtect(entries[i], sizeof(DWORD), PAGE_READWRITE,
                        &protection)) {
      return false;
    }
    *entries[i] = static_cast<DWORD>(
        reinterpret_cast<uintptr_t>(jumps + i * kJumpSize) - base);
    VirtualProtect(entries[i], sizeof(DWORD), protection, &protection);
  }
  FlushInstructionCache(GetCurrentProcess(), jumps, kCount * kJumpSize);
  return true;
}

}  // namespace korvel_test
