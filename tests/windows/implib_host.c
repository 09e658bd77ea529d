/* A C host linked against the import library (libTARVELIN.dll.a), with the
 * public header alone: proves that the import library binds the header's
 * declarations (stdcall, decorated inside the caller on 32-bit) to the
 * DLL's undecorated exports. Calls every export once with all counts 0
 * (every export returns 0 and writes nothing), then a MemClear. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarvelin.h"

int main(void) {
  int failures = 0;
  static uint32_t block[4096]; /* zeroed: every count 0 */
  int16_t buf[16];
  memset(buf, 0x5a, sizeof buf);
  const int16_t* vol = buf;
  failures += MprMagZ(buf, vol, (const MprMagZParams*)(void*)block) != 0;
  failures += MprSagiCoro(buf, buf, vol, (const MprSagiCoroParams*)(void*)block) != 0;
  failures += MprOblAxial(buf, buf, vol, (const MprOblAxialParams*)(void*)block) != 0;
  failures += MprOblSagiCoro(buf, vol, (const MprOblSagiCoroParams*)(void*)block) != 0;
  failures += CurveMprAxial(buf, buf, vol, (const CurveMprAxialParams*)(void*)block) != 0;
  failures += CurveMprSaCo(buf, vol, (const CurveMprSaCoParams*)(void*)block) != 0;
  failures += MemClear(buf, 0, 0, 0, 0, 0) != 0;
  failures += MemToMem(buf, vol, 0, 0, 0, 0, 0, 0) != 0;
  failures += MemToMemT(buf, vol, 0, 0, 0, 0, 0, 0, 0, 0) != 0;
  for (size_t i = 0; i < 16; ++i) failures += buf[i] != 0x5a5a;
  failures += MemClear(buf, 2, 3, 2, 5, -7) != 0;
  static const int16_t want[16] = {0x5a5a, 0x5a5a, -7, -7, -7, 0x5a5a, 0x5a5a, -7, -7, -7,
                                   0x5a5a, 0x5a5a, 0x5a5a, 0x5a5a, 0x5a5a, 0x5a5a};
  failures += memcmp(buf, want, sizeof want) != 0;
  /* The zooms need srcWidth, srcHeight >= 1 and write the guard rows; a
   * 1 x 1 slice with an empty output only copies its row twice. */
  MprMagAParams z;
  memset(&z, 0, sizeof z);
  z.srcWidth = 1;
  z.srcHeight = 1;
  int16_t slice[3] = {42, 0, 0};
  failures += MprMag(buf, slice, (const MprMagParams*)(void*)&z) != 0;
  failures += slice[1] != 42 || slice[2] != 42;
  slice[1] = slice[2] = 0;
  failures += MprMagA(buf, slice, &z) != 0;
  failures += slice[1] != 42 || slice[2] != 42;
  if (failures) {
    printf("tarvelin_implib_host: %d failure(s)\n", failures);
    return 1;
  }
  printf("tarvelin_implib_host: ok\n");
  return 0;
}
