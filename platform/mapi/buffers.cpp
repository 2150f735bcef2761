// MAPI buffers: every block carries a small header so that blocks tied to a
// parent with MAPIAllocateMore are freed together with it.
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/mapi/mapix.h"

namespace {

constexpr uint64_t kParentMagic = 0x4356'4D41'5049'4231ULL;  // "CVMAPIB1"
constexpr uint64_t kChildMagic = 0x4356'4D41'5049'4232ULL;

// Sits directly before the user's bytes. Being 16 bytes long and 16-aligned, it leaves the pointer
// handed out as well aligned as the block itself.
struct alignas(16) Header {
  uint64_t magic;
  Header* next;  // parent: first child; child: next sibling
};
static_assert(sizeof(Header) == 16);

// p must be a pointer handed out by Allocate, since the header is taken from the 16 bytes before
// it.
Header* HeaderOf(void* p) { return static_cast<Header*>(p) - 1; }

void* Allocate(ULONG size, uint64_t magic) {
  // A request for 0 bytes still gets one, so the user pointer lies inside the block.
  void* raw = std::malloc(sizeof(Header) + (size ? size : 1));
  if (!raw) return nullptr;
  auto* h = new (raw) Header{magic, nullptr};
  void* user = h + 1;
  std::memset(user, 0, size);
  return user;
}

}  // namespace

SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) {
  if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
  *lppBuffer = Allocate(cbSize, kParentMagic);
  return *lppBuffer ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}

SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
  if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
  *lppBuffer = nullptr;
  if (!lpObject) return MAPIAllocateBuffer(cbSize, lppBuffer);
  Header* parent = HeaderOf(lpObject);
  // A child cannot have children of its own, so the list stays one level deep and MAPIFreeBuffer
  // needs no recursion.
  if (parent->magic == kChildMagic) return MAPI_E_INVALID_PARAMETER;
  if (parent->magic != kParentMagic) return MAPI_E_INVALID_PARAMETER;
  void* user = Allocate(cbSize, kChildMagic);
  if (!user) return MAPI_E_NOT_ENOUGH_MEMORY;
  Header* child = HeaderOf(user);
  child->next = parent->next;
  parent->next = child;
  *lppBuffer = user;
  return S_OK;
}

ULONG MAPIFreeBuffer(LPVOID lpBuffer) {
  if (!lpBuffer) return S_OK;
  Header* h = HeaderOf(lpBuffer);
  // Children are refused: freeing one alone would leave a dangling entry in its parent's list.
  if (h->magic != kParentMagic) return static_cast<ULONG>(MAPI_E_INVALID_PARAMETER);
  for (Header* c = h->next; c;) {
    // Read before the free, as c is gone afterwards.
    Header* next = c->next;
    c->magic = 0;
    std::free(c);
    c = next;
  }
  h->magic = 0;
  std::free(h);
  return S_OK;
}
