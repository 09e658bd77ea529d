/* A minimal program built against an installed Tarvelin (by the CMake
 * package and by pkg-config): blends two rows with MprMagZ and fills a
 * strided rectangle with MemClear, through the public header only. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tarvelin.h>

static int failures = 0;

static void expect_row(const char* what, const int16_t* got, const int16_t* want, int n) {
  for (int i = 0; i < n; ++i) {
    if (got[i] != want[i]) {
      fprintf(stderr, "%s: voxel %d is %d, expected %d\n", what, i, got[i], want[i]);
      ++failures;
    }
  }
}

int main(void) {
  /* Rows [10 20 30] and [74 84 94] blended at weights 0, 32 and 64 (the
   * library adds one whole unit before the shift). */
  static const int16_t src[6] = {10, 20, 30, 74, 84, 94};
  static const int16_t want_blend[9] = {11, 21, 31, 43, 53, 63, 75, 85, 95};
  int16_t dst[9];
  MprMagZParams* p = (MprMagZParams*)malloc(sizeof(MprMagZParams) + 3 * sizeof(SliceBlend));
  if (p == NULL) return 2;
  p->dstOffset = 0;
  p->srcOffset = 0;
  p->width = 3;
  p->rowCount = 3;
  p->dstPixelStep = 1;
  p->dstRowStep = 3;
  SliceBlend* b = MprMagZParams_Blends(p);
  for (int i = 0; i < 3; ++i) {
    b[i].index = 0;
    b[i].weight = (int16_t)(32 * i);
  }
  memset(dst, 0, sizeof dst);
  if (MprMagZ(dst, src, p) != 0) ++failures;
  expect_row("MprMagZ", dst, want_blend, 9);
  free(p);

  /* A 2 x 2 rectangle at offset 1 of a pitch-3 image; low 16 bits of value. */
  int16_t img[9];
  static const int16_t want_fill[9] = {0, 0x2345, 0x2345, 0, 0x2345, 0x2345, 0, 0, 0};
  memset(img, 0, sizeof img);
  if (MemClear(img, 1, 2, 2, 3, 0x12345) != 0) ++failures;
  expect_row("MemClear", img, want_fill, 9);

  if (failures) return 1;
  printf("consumer: ok\n");
  return 0;
}
