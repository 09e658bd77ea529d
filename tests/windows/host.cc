// A Windows host for TARVELIN.dll, written the way an application uses it:
// LoadLibrary, GetProcAddress by name and by ordinal, calls through __stdcall
// function pointers. It is not linked to the library.
//
//   tarvelin_host [path\to\TARVELIN.dll] [cases per export]
//
// Checks, in order:
//  1. the module's export directory: exactly the eleven names, ordinal base 1,
//     each name at its ordinal; decorated spellings do not resolve;
//  2. name and ordinal give the same address for every export;
//  3. worked cases of every export with fixed expected outputs;
//  4. randomized in-contract cases, each called through the name pointer and
//     (on 32-bit) through an assembly thunk on the ordinal pointer that checks
//     the callee popped exactly its arguments and kept ebx/esi/edi/ebp; every
//     buffer must match the independent model afterwards;
//  5. the module's entry routine accepts thread notifications (TRUE);
//  6. random cases on two threads at once, and after FreeLibrary/LoadLibrary.
// Exit status 0 when everything matched.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "platform/contract_calls.h"
#include "model/model.h"
#include "tarvelin.h"

namespace {

using namespace tarvelin::host;

std::atomic<int> g_failures{0};

void Fail(const char* fmt, const char* a = "", long b = 0, long c = 0) {
  std::fprintf(stderr, "FAIL: ");
  std::fprintf(stderr, fmt, a, b, c);
  std::fprintf(stderr, "\n");
  ++g_failures;
}

// The exports as a host declares them: stdcall on 32-bit Windows.
#define TARVELIN_HOST_FN(name, ...) using name##Fn = int32_t(TARVELIN_CALL*)(__VA_ARGS__)
TARVELIN_HOST_FN(MprMagZ, int16_t*, const int16_t*, const MprMagZParams*);
TARVELIN_HOST_FN(MprSagiCoro, int16_t*, int16_t*, const int16_t*, const MprSagiCoroParams*);
TARVELIN_HOST_FN(MprOblAxial, int16_t*, int16_t*, const int16_t*, const MprOblAxialParams*);
TARVELIN_HOST_FN(MprOblSagiCoro, int16_t*, const int16_t*, const MprOblSagiCoroParams*);
TARVELIN_HOST_FN(CurveMprAxial, int16_t*, int16_t*, const int16_t*, const CurveMprAxialParams*);
TARVELIN_HOST_FN(CurveMprSaCo, int16_t*, const int16_t*, const CurveMprSaCoParams*);
TARVELIN_HOST_FN(MprMag, int16_t*, int16_t*, const MprMagParams*);
TARVELIN_HOST_FN(MprMagA, int16_t*, int16_t*, const MprMagAParams*);
TARVELIN_HOST_FN(MemClear, int16_t*, int32_t, int32_t, int32_t, int32_t, int32_t);
TARVELIN_HOST_FN(MemToMem, int16_t*, const int16_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                 int32_t);
TARVELIN_HOST_FN(MemToMemT, int16_t*, const int16_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                 int32_t, int32_t, int32_t);
#undef TARVELIN_HOST_FN

// Entry points resolved from the module, with the exports' argument lists.
struct DllApi {
  FARPROC proc[12] = {};
  template <class Fn>
  Fn Get(Export e) const {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc[static_cast<int>(e)]));
  }
#define TARVELIN_HOST_CALL(name)                                    \
  template <class... A>                                             \
  int32_t name(A... a) const {                                      \
    return Get<name##Fn>(Export::k##name)(a...);                    \
  }
  TARVELIN_HOST_CALL(MprMagZ)
  TARVELIN_HOST_CALL(MprSagiCoro)
  TARVELIN_HOST_CALL(MprOblAxial)
  TARVELIN_HOST_CALL(MprOblSagiCoro)
  TARVELIN_HOST_CALL(CurveMprAxial)
  TARVELIN_HOST_CALL(CurveMprSaCo)
  TARVELIN_HOST_CALL(MprMag)
  TARVELIN_HOST_CALL(MprMagA)
  TARVELIN_HOST_CALL(MemClear)
  TARVELIN_HOST_CALL(MemToMem)
  TARVELIN_HOST_CALL(MemToMemT)
#undef TARVELIN_HOST_CALL
};

// The independent model, with the same argument lists.
struct ModelApi {
#define TARVELIN_HOST_MODEL(name)                                   \
  template <class... A>                                             \
  int32_t name(A... a) const {                                      \
    return tarvelin::model::name(a...);                             \
  }
  TARVELIN_HOST_MODEL(MprMagZ)
  TARVELIN_HOST_MODEL(MprSagiCoro)
  TARVELIN_HOST_MODEL(MprOblAxial)
  TARVELIN_HOST_MODEL(MprOblSagiCoro)
  TARVELIN_HOST_MODEL(CurveMprAxial)
  TARVELIN_HOST_MODEL(CurveMprSaCo)
  TARVELIN_HOST_MODEL(MprMag)
  TARVELIN_HOST_MODEL(MprMagA)
  TARVELIN_HOST_MODEL(MemClear)
  TARVELIN_HOST_MODEL(MemToMem)
  TARVELIN_HOST_MODEL(MemToMemT)
#undef TARVELIN_HOST_MODEL
};

#if defined(__i386__)
// Calls a stdcall function with `argc` 32-bit arguments pushed right to left
// on a stack lowered by `pad` extra words first (4-byte but otherwise
// arbitrary alignment, as any 32-bit host may give), with sentinels in the
// callee-saved registers. Reports how far esp is from where a stdcall callee
// must leave it (0) and what the callee left in ebx, esi and edi.
struct ProbeResult {
  int32_t espDelta;
  uint32_t ebx, esi, edi;
};
extern "C" uint32_t TarvelinStdcallProbe(const void* fn, const uint32_t* args, uint32_t argc,
                                         ProbeResult* out, uint32_t pad);
asm(R"(
    .text
    .globl _TarvelinStdcallProbe
_TarvelinStdcallProbe:
    pushl %ebp
    movl  %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl  24(%ebp), %ecx
    shll  $2, %ecx
    subl  %ecx, %esp
    movl  12(%ebp), %esi
    movl  16(%ebp), %ecx
1:  testl %ecx, %ecx
    jz    2f
    decl  %ecx
    pushl (%esi,%ecx,4)
    jmp   1b
2:  movl  8(%ebp), %eax
    movl  $0x13579bdf, %ebx
    movl  $0x2468ace0, %esi
    movl  $0x0f1e2d3c, %edi
    call  *%eax
    movl  20(%ebp), %ecx
    movl  %ebx, 4(%ecx)
    movl  %esi, 8(%ecx)
    movl  %edi, 12(%ecx)
    movl  24(%ebp), %edx
    shll  $2, %edx
    addl  %esp, %edx
    subl  %ebp, %edx
    addl  $12, %edx
    movl  %edx, 0(%ecx)
    leal  -12(%ebp), %esp
    popl  %edi
    popl  %esi
    popl  %ebx
    popl  %ebp
    ret
)");
#endif

const char* kDecorated[] = {"MprMagZ@12", "_MprMagZ@12", "_MprMagZ", "MemToMemT@40",
                            "_MemClear@24", "DllMain", "DllMain@12", "_DllMain@12"};

// Export directory of a loaded module.
void CheckExportDirectory(HMODULE module) {
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.VirtualAddress == 0) {
    Fail("no export directory");
    return;
  }
  const auto* ed = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  if (ed->Base != 1) Fail("ordinal base is %s%ld, expected 1", "", static_cast<long>(ed->Base));
  if (ed->NumberOfFunctions != 11 || ed->NumberOfNames != 11)
    Fail("%s%ld functions, %ld names exported, expected 11 and 11", "",
         static_cast<long>(ed->NumberOfFunctions), static_cast<long>(ed->NumberOfNames));
  const char* dllName = reinterpret_cast<const char*>(base + ed->Name);
  if (std::strcmp(dllName, "TARVELIN.dll") != 0) Fail("module name is %s", dllName);
  const auto* names = reinterpret_cast<const DWORD*>(base + ed->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const WORD*>(base + ed->AddressOfNameOrdinals);
  for (DWORD i = 0; i < ed->NumberOfNames && i < 64; ++i) {
    const char* n = reinterpret_cast<const char*>(base + names[i]);
    const long ordinal = static_cast<long>(ordinals[i] + ed->Base);
    bool known = false;
    for (const ExportInfo& e : kExports) {
      if (std::strcmp(e.name, n) == 0) {
        known = true;
        if (ordinal != e.ordinal) Fail("%s is exported at ordinal %ld, expected %ld", n, ordinal,
                                       e.ordinal);
      }
    }
    if (!known) Fail("unexpected export %s", n);
  }
}

bool Resolve(HMODULE module, DllApi& byName, DllApi& byOrdinal) {
  bool ok = true;
  for (const ExportInfo& e : kExports) {
    FARPROC n = GetProcAddress(module, e.name);
    FARPROC o = GetProcAddress(module, MAKEINTRESOURCEA(e.ordinal));
    if (n == nullptr) Fail("%s does not resolve by name", e.name);
    if (o == nullptr) Fail("ordinal %s%ld does not resolve", "", e.ordinal);
    if (n != o) Fail("%s: name and ordinal %ld give different addresses", e.name, e.ordinal);
    if (n == nullptr || o == nullptr || n != o) ok = false;
    byName.proc[static_cast<int>(e.id)] = n;
    byOrdinal.proc[static_cast<int>(e.id)] = o;
  }
  for (const char* d : kDecorated)
    if (GetProcAddress(module, d) != nullptr) Fail("%s resolves; exports must be undecorated", d);
  for (int ordinal : {0, 12, 13})
    if (GetProcAddress(module, MAKEINTRESOURCEA(ordinal)) != nullptr)
      Fail("ordinal %s%ld resolves", "", ordinal);
  return ok;
}

// The entry routine, called through the module's entry point the way the
// loader calls it for thread notifications: TRUE for each, nothing else.
// (Process attach and detach are proven by LoadLibrary succeeding and by
// FreeLibrary.)
void CheckEntryRoutine(HMODULE module) {
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->OptionalHeader.AddressOfEntryPoint == 0) {
    Fail("the module has no entry point");
    return;
  }
  using EntryFn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
  const auto entry = reinterpret_cast<EntryFn>(reinterpret_cast<uintptr_t>(
      base + nt->OptionalHeader.AddressOfEntryPoint));
  for (DWORD reason : {DWORD{DLL_THREAD_ATTACH}, DWORD{DLL_THREAD_DETACH}}) {
    if (entry(module, reason, nullptr) != TRUE)
      Fail("the entry routine returned FALSE for notification %s%ld", "",
           static_cast<long>(reason));
  }
}

// Fixed cases: a blend of two rows and strided fills/copies with known
// outputs, through the name pointers.
void KnownCases(const DllApi& api) {
  {
    // Rows [10 20 30] and [74 84 94] at weights 0, 32, 64: one whole unit
    // is added before the shift.
    int16_t src[6] = {10, 20, 30, 74, 84, 94};
    int16_t dst[9] = {};
    uint32_t block[6 + 3] = {};
    auto* p = reinterpret_cast<MprMagZParams*>(block);
    p->width = 3;
    p->rowCount = 3;
    p->dstPixelStep = 1;
    p->dstRowStep = 3;
    for (int i = 0; i < 3; ++i) MprMagZParams_Blends(p)[i] = {0, static_cast<int16_t>(32 * i)};
    const int16_t want[9] = {11, 21, 31, 43, 53, 63, 75, 85, 95};
    if (api.MprMagZ(dst, src, p) != 0) Fail("MprMagZ did not return 0");
    if (std::memcmp(dst, want, sizeof want) != 0) Fail("MprMagZ known case differs");
    // rowCount 0: nothing written, still 0.
    int16_t untouched[9];
    std::memcpy(untouched, dst, sizeof dst);
    p->rowCount = 0;
    if (api.MprMagZ(dst, src, p) != 0 || std::memcmp(dst, untouched, sizeof dst) != 0)
      Fail("MprMagZ with rowCount 0 wrote or returned non-zero");
  }
  {
    int16_t img[12] = {};
    if (api.MemClear(img, 1, 2, 3, 4, 0x12345) != 0) Fail("MemClear did not return 0");
    const int16_t want[12] = {0, 0x2345, 0x2345, 0, 0, 0x2345, 0x2345, 0, 0, 0x2345, 0x2345, 0};
    if (std::memcmp(img, want, sizeof want) != 0) Fail("MemClear known case differs");
  }
  {
    const int16_t src[6] = {1, 2, 3, 4, 5, 6};
    int16_t dst[6] = {};
    if (api.MemToMem(dst, src, 0, 0, 2, 3, 2, 2) != 0) Fail("MemToMem did not return 0");
    const int16_t want[6] = {1, 2, 4, 5, 0, 0};
    if (std::memcmp(dst, want, sizeof want) != 0) Fail("MemToMem known case differs");
    int16_t t[6] = {};
    // Transposed: line i is source column i (element step 3, row step 1).
    if (api.MemToMemT(t, src, 0, 0, 2, -999, 2, 3, 3, 1) != 0) Fail("MemToMemT did not return 0");
    const int16_t wantT[6] = {1, 4, 2, 5, 3, 6};
    if (std::memcmp(t, wantT, sizeof wantT) != 0) Fail("MemToMemT known case differs");
  }
}

// A parameter block of head H and n trailing entries of E, zeroed.
template <class H, class E>
struct Block {
  std::vector<uint32_t> words;
  explicit Block(size_t n) : words((sizeof(H) + n * sizeof(E) + 3) / 4, 0) {}
  H* operator->() { return reinterpret_cast<H*>(words.data()); }
  H* get() { return reinterpret_cast<H*>(words.data()); }
  E& operator[](size_t i) { return reinterpret_cast<E*>(get() + 1)[i]; }
};

void Expect(const char* what, const int16_t* got, std::initializer_list<int> want) {
  size_t i = 0;
  for (int w : want) {
    if (got[i] != w) {
      Fail("%s: voxel %ld differs", what, static_cast<long>(i));
      return;
    }
    ++i;
  }
}

// Worked cases of the imaging exports with fixed expected outputs.
void KnownImagingCases(const DllApi& api) {
  {
    // 5 x 4 slice, voxel (i, j) = 110 j + i + 100, two guard rows after it.
    std::vector<int16_t> slice(5 * 6, 0);
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 5; ++i) slice[static_cast<size_t>(j * 5 + i)] = static_cast<int16_t>(110 * j + i + 100);
    MprMagParams z = {0, 0, 5, 4, 0, 0, 10, 8, 2048, 2048};
    std::vector<int16_t> out(80, 0);
    if (api.MprMag(out.data(), slice.data(), &z) != 0) Fail("MprMag did not return 0");
    Expect("MprMag 2x row 0", out.data(), {101, 101, 102, 102, 103, 103, 104, 104, 105, 158});
    Expect("MprMag 2x row 7", out.data() + 70, {431, 431, 432, 432, 433, 433, 434, 434, 435, 433});
    Expect("MprMag guard rows", slice.data() + 20, {430, 431, 432, 433, 434, 430, 431, 432, 433, 434});

    MprMagAParams a = {0, 0, 5, 4, -(4096 + 2048), -2048, 10, 11, 2048, 2048, 7};
    std::vector<int16_t> outA(110, 0);
    if (api.MprMagA(outA.data(), slice.data(), &a) != 0) Fail("MprMagA did not return 0");
    Expect("MprMagA row 0", outA.data(), {7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
    Expect("MprMagA row 1", outA.data() + 10, {7, 7, 7, 101, 101, 102, 102, 103, 103, 104});
    Expect("MprMagA row 8", outA.data() + 80, {7, 7, 7, 431, 431, 432, 432, 433, 433, 434});
  }
  {
    // 3 slices of 4 x 3, voxel (x, y, z) = 100 z + 10 y + x; column 1.
    std::vector<int16_t> vol(36);
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
          vol[static_cast<size_t>(z * 12 + y * 4 + x)] = static_cast<int16_t>(100 * z + 10 * y + x);
    Block<MprSagiCoroParams, SliceBlend> b(4);
    *b.get() = {2, 1, 4, 4, 3, 3, {0, 2, 3, 4, 1, 3}};
    b[0] = {0, 0};
    b[1] = {0, 32};
    b[2] = {1, 0};
    b[3] = {1, 64};
    std::vector<int16_t> tmp(11, 0), dst(12, 0);
    if (api.MprSagiCoro(dst.data(), tmp.data(), vol.data(), b.get()) != 0)
      Fail("MprSagiCoro did not return 0");
    Expect("MprSagiCoro intermediate", tmp.data() + 2, {1, 11, 21, 101, 111, 121, 201, 211, 221});
    Expect("MprSagiCoro output", dst.data(), {2, 12, 22, 52, 62, 72, 102, 112, 122, 202, 212, 222});
  }
  {
    // 2 slices of 4 x 4, voxel (x, y, s) = 10 x + 100 y + 500 s.
    std::vector<int16_t> vol(32);
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
          vol[static_cast<size_t>(z * 16 + y * 4 + x)] = static_cast<int16_t>(10 * x + 100 * y + 500 * z);
    Block<MprOblAxialParams, SliceBlend> o(3);
    *o.get() = {0, 0, 12345, 4, 4, 3, 2, 3072, 2048, 2048, 1024, {0, 0, 3, 3, 1, 3}};
    o[0] = {0, 0};
    o[1] = {0, 32};
    o[2] = {0, 64};
    std::vector<int16_t> tmp(6, 0), dst(9, 0);
    if (api.MprOblAxial(dst.data(), tmp.data(), vol.data(), o.get()) != 0)
      Fail("MprOblAxial did not return 0");
    Expect("MprOblAxial intermediate", tmp.data(), {31, 88, 146, 531, 588, 646});
    Expect("MprOblAxial output", dst.data(), {32, 89, 147, 282, 339, 397, 532, 589, 647});

    Block<CurveMprAxialParams, SliceBlend> c(3);
    CurveMprAxialParams* h = c.get();
    h->sliceWidth = 4;
    h->sliceHeight = 4;
    h->sampleCount = 3;
    h->sliceCount = 2;
    h->points[0] = {0, 0x800, 0, 0x400};
    h->points[1] = {1, 0x400, 1, 0xC00};
    h->points[2] = {2, 0, 2, 0};
    h->throughSlice = {0, 0, 3, 3, 3, 1};  // written transposed
    c[0] = {0, 0};
    c[1] = {0, 32};
    c[2] = {0, 64};
    std::fill(tmp.begin(), tmp.end(), int16_t{0});
    std::fill(dst.begin(), dst.end(), int16_t{0});
    if (api.CurveMprAxial(dst.data(), tmp.data(), vol.data(), c.get()) != 0)
      Fail("CurveMprAxial did not return 0");
    Expect("CurveMprAxial intermediate", tmp.data(), {31, 188, 221, 531, 688, 721});
    Expect("CurveMprAxial output", dst.data(), {32, 282, 532, 189, 439, 689, 222, 472, 722});
  }
  {
    // Slices of 3 x 2 voxels holding 100 (n + 1) in memory order; slice 0,
    // weight 0: x = 2.5 reads the next row's first voxel as its neighbour.
    std::vector<int16_t> vol(12);
    for (size_t n = 0; n < vol.size(); ++n) vol[n] = static_cast<int16_t>(100 * (n + 1));
    Block<MprOblSagiCoroParams, SliceBlend> q(1);
    q->sliceWidth = 3;
    q->sliceHeight = 2;
    q->dstWidth = 1;
    q->dstHeight = 1;
    q->startX = 10240;
    q->fillValue = 65536 + 5;
    q[0] = {0, 0};
    int16_t out[2] = {0, 0};
    if (api.MprOblSagiCoro(out, vol.data(), q.get()) != 0) Fail("MprOblSagiCoro did not return 0");
    Expect("MprOblSagiCoro row wrap", out, {351, 0});
    q->startX = 3 * 4096;  // outside: the low 16 bits of the fill value
    if (api.MprOblSagiCoro(out, vol.data(), q.get()) != 0) Fail("MprOblSagiCoro did not return 0");
    Expect("MprOblSagiCoro fill", out, {5, 0});
  }
  {
    // Slice 0 constant 100, slice 1 constant 200: slice weights 16 and 64.
    std::vector<int16_t> vol(32);
    for (size_t n = 0; n < vol.size(); ++n) vol[n] = n < 16 ? int16_t{100} : int16_t{200};
    Block<CurveMprSaCoParams, CurveBlendPoint> s(2);
    s->sliceWidth = 4;
    s->sliceHeight = 4;
    s->dstWidth = 2;
    s->dstHeight = 2;
    s->sampleStride = 1;
    s->lineStride = 4;
    s->startPos = 0;
    s->stepPos = 4096;
    s[0] = {0, 16, 1, 0};
    s[1] = {0, 64, 1, 32};
    std::vector<int16_t> out(514, 0);
    if (api.CurveMprSaCo(out.data(), vol.data(), s.get()) != 0) Fail("CurveMprSaCo did not return 0");
    Expect("CurveMprSaCo row 0", out.data(), {126, 126});
    Expect("CurveMprSaCo row 1", out.data() + 512, {201, 201});
  }
}

// One case through every entry point; returns false on the first mismatch.
bool RunCase(const DllApi& byName, const DllApi& byOrdinal, const Case& c, uint32_t pad) {
  const char* name = kExports[static_cast<int>(c.id) - 1].name;
  Buffers expected = c.initial;
  if (Invoke(ModelApi{}, c, expected) != 0) Fail("model %s did not return 0", name);

  Buffers viaName = c.initial;
  if (Invoke(byName, c, viaName) != 0) Fail("%s did not return 0", name);
  if (!(viaName == expected)) {
    Fail("%s (by name) differs from the model", name);
    return false;
  }
#if defined(__i386__)
  Buffers viaThunk = c.initial;
  uintptr_t a[10] = {};
  c.Marshal(viaThunk, a);
  uint32_t words[10] = {};
  for (int i = 0; i < c.argc; ++i) words[i] = static_cast<uint32_t>(a[i]);
  ProbeResult r = {-1, 0, 0, 0};
  const uint32_t ret = TarvelinStdcallProbe(reinterpret_cast<const void*>(byOrdinal.proc[static_cast<int>(c.id)]),
                                            words, static_cast<uint32_t>(c.argc), &r, pad);
  if (ret != 0) Fail("%s (by ordinal) did not return 0", name);
  if (r.espDelta != 0)
    Fail("%s left esp %ld bytes off (callee must pop %ld bytes)", name, r.espDelta, 4L * c.argc);
  if (r.ebx != 0x13579bdfu || r.esi != 0x2468ace0u || r.edi != 0x0f1e2d3cu)
    Fail("%s did not preserve ebx/esi/edi", name);
  if (!(viaThunk == expected)) {
    Fail("%s (by ordinal, raw stdcall) differs from the model", name);
    return false;
  }
  return r.espDelta == 0 && ret == 0;
#else
  (void)pad;
  Buffers viaOrdinal = c.initial;
  if (Invoke(byOrdinal, c, viaOrdinal) != 0) Fail("%s (by ordinal) did not return 0", name);
  if (!(viaOrdinal == expected)) {
    Fail("%s (by ordinal) differs from the model", name);
    return false;
  }
  return true;
#endif
}

struct RunArgs {
  const DllApi* byName;
  const DllApi* byOrdinal;
  uint32_t seed;
  int casesPerExport;
  int failedCases;
};

void RunRandom(RunArgs& r) {
  CaseGenerator gen(r.seed);
  uint32_t pad = 0;
  for (int k = 0; k < r.casesPerExport; ++k) {
    for (const ExportInfo& e : kExports) {
      const Case c = gen.Make(e.id);
      if (!RunCase(*r.byName, *r.byOrdinal, c, pad)) {
        ++r.failedCases;
        if (r.failedCases > 10) return;
      }
      pad = (pad + 1) % 4;
    }
  }
}

DWORD WINAPI ThreadMain(LPVOID arg) {
  RunRandom(*static_cast<RunArgs*>(arg));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "TARVELIN.dll";
  const int cases = argc > 2 ? std::atoi(argv[2]) : 150;
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  HMODULE module = LoadLibraryA(path);
  if (module == nullptr) {
    std::fprintf(stderr, "FAIL: LoadLibrary(%s) failed, error %lu\n", path,
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  CheckExportDirectory(module);
  DllApi byName, byOrdinal;
  if (!Resolve(module, byName, byOrdinal)) return 1;
  KnownCases(byName);
  KnownImagingCases(byName);

  CheckEntryRoutine(module);

  // A second thread calls at the same time as the main thread, on its own
  // buffers (thread attach and detach reach the DLL in between).
  RunArgs other = {&byName, &byOrdinal, 20260102u, cases / 2 + 1, 0};
  HANDLE t = CreateThread(nullptr, 0, ThreadMain, &other, 0, nullptr);
  if (t == nullptr) Fail("CreateThread failed");
  RunArgs main1 = {&byName, &byOrdinal, 20260101u, cases, 0};
  RunRandom(main1);
  std::printf("random cases: %d per export on the main thread, %d failed\n", cases,
              main1.failedCases);
  if (t != nullptr) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  std::printf("random cases on a second thread at the same time: %d failed\n",
              other.failedCases);

  // Unload and load again: the same results.
  if (!FreeLibrary(module)) Fail("FreeLibrary failed");
  module = LoadLibraryA(path);
  if (module == nullptr) {
    Fail("second LoadLibrary(%s) failed", path);
  } else {
    DllApi n2, o2;
    if (Resolve(module, n2, o2)) {
      RunArgs again = {&n2, &o2, 20260101u, cases / 3 + 1, 0};
      RunRandom(again);
      std::printf("random cases after reloading: %d failed\n", again.failedCases);
      if (again.failedCases) ++g_failures;
    }
    FreeLibrary(module);
  }
  if (main1.failedCases || other.failedCases) ++g_failures;

  if (g_failures.load() != 0) {
    std::printf("tarvelin_host: %d failure(s)\n", g_failures.load());
    return 1;
  }
  std::printf("tarvelin_host: all exports by name and ordinal match the model\n");
  return 0;
}
