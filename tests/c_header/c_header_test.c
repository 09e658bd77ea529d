/* The public header used from C11: builds parameter blocks with trailing
 * arrays through the header's accessors and checks one known blend through
 * the shared library. Exit status 0 on success. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvelin.h"

/* Stops at the first mismatch and returns 1, so one call adds at most one to the failure count in
   main, however many voxels differ. */
static int check(const char* what, const int16_t* got, const int16_t* want, int n) {
  int i;
  for (i = 0; i < n; ++i) {
    if (got[i] != want[i]) {
      printf("%s: voxel %d is %d, want %d\n", what, i, got[i], want[i]);
      return 1;
    }
  }
  return 0;
}

int main(void) {
  /* Rows [10, 20, 30] and [74, 84, 94] blended at weights 0, 32 and 64. */
  static const int16_t src[6] = {10, 20, 30, 74, 84, 94};
  /* Each value is the blend plus 1. At weight 32 the first voxel is (10 * 32 + 74 * 32) / 64 = 42,
     which gives 43; weight 64 takes row 1 whole, 74 + 1 = 75. */
  static const int16_t want[9] = {11, 21, 31, 43, 53, 63, 75, 85, 95};
  int16_t dst[11];
  int failures = 0;
  int i;
  /* Head and entries share one allocation, since the accessor returns an address just past the
     head; there is one entry per output row. */
  MprMagZParams* z = (MprMagZParams*)malloc(sizeof(MprMagZParams) + 3 * sizeof(SliceBlend));
  SliceBlend* blends;
  if (z == NULL) return 2;
  memset(z, 0, sizeof(MprMagZParams) + 3 * sizeof(SliceBlend));
  /* With offset 1 the nine outputs fill dst[1] to dst[9], which leaves dst[0] and dst[10] as
     guards. */
  z->dstOffset = 1;
  z->srcOffset = 0;
  z->width = 3;
  z->rowCount = 3;
  z->dstPixelStep = 1;
  z->dstRowStep = 3;
  blends = MprMagZParams_Blends(z);
  blends[0].index = 0;
  blends[0].weight = 0;
  blends[1].index = 0;
  blends[1].weight = 32;
  blends[2].index = 0;
  blends[2].weight = 64;
  /* No wanted value is -1, so a skipped voxel shows up as well as an overwritten guard. */
  for (i = 0; i < 11; ++i) dst[i] = -1;
  if (MprMagZ(dst, src, z) != 0) {
    printf("MprMagZ returned non-zero\n");
    ++failures;
  }
  failures += check("MprMagZ", dst + 1, want, 9);
  if (dst[0] != -1 || dst[10] != -1) {
    printf("MprMagZ wrote outside its output\n");
    ++failures;
  }
  free(z);

  /* The block layouts seen from C: entries begin right after each head. */
  if (sizeof(SliceBlend) != 4 || sizeof(CurvePoint) != 8 || sizeof(CurveBlendPoint) != 8 ||
      sizeof(MprMagZParams) != 24 || sizeof(MprSagiCoroParams) != 48 ||
      sizeof(MprOblAxialParams) != 68 || sizeof(MprOblSagiCoroParams) != 80 ||
      sizeof(CurveMprAxialParams) != 28 + 513 * 8 + 24 || sizeof(CurveMprSaCoParams) != 44 ||
      sizeof(MprMagParams) != 40 || sizeof(MprMagAParams) != 44) {
    printf("unexpected record sizes\n");
    ++failures;
  }
  {
    MprSagiCoroParams* s = (MprSagiCoroParams*)malloc(sizeof(MprSagiCoroParams) + sizeof(SliceBlend));
    CurveMprSaCoParams* c = (CurveMprSaCoParams*)malloc(sizeof(CurveMprSaCoParams) + sizeof(CurveBlendPoint));
    if (s == NULL || c == NULL) return 2;
    /* Compared as char pointers, so the distance is in bytes. The entries are not read, so the
       blocks can stay uninitialised. */
    if ((char*)MprSagiCoroParams_Blends(s) != (char*)s + sizeof(MprSagiCoroParams) ||
        (char*)CurveMprSaCoParams_Points(c) != (char*)c + sizeof(CurveMprSaCoParams)) {
      printf("accessors do not point right after the head\n");
      ++failures;
    }
    free(s);
    free(c);
  }
  if (failures == 0) printf("C header: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
