/*
 * Converts GUIDs to text and to and from 16 bytes, shifting the first three fields low byte first
 * so the result does not depend on the machine's byte order.
 */
#include "platform/com/com.h"

#include <cstdio>

std::string GuidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buf;
}

void GuidToBytes(const GUID& g, uint8_t out[16]) {
  // 0x11223344 is written as 44 33 22 11; Data4 is copied in order.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(g.Data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[4 + i] = static_cast<uint8_t>(g.Data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[6 + i] = static_cast<uint8_t>(g.Data3 >> (8 * i));
  for (int i = 0; i < 8; ++i) out[8 + i] = g.Data4[i];
}

GUID GuidFromBytes(const uint8_t in[16]) {
  GUID g;
  // ORing the bytes in relies on GUID's members starting at zero.
  for (int i = 0; i < 4; ++i) g.Data1 |= static_cast<uint32_t>(in[i]) << (8 * i);
  g.Data2 = static_cast<uint16_t>(in[4] | (in[5] << 8));
  g.Data3 = static_cast<uint16_t>(in[6] | (in[7] << 8));
  for (int i = 0; i < 8; ++i) g.Data4[i] = in[8 + i];
  return g;
}
