// Counted list of item pointers (the intrusive list is inline in list.h).
#include "ubex/list.h"

#include <new>

namespace tarni::ubex {

// Items join at the tail and leave at the head, so they come out in insertion order; links are
// allocated and freed here, items only through a release callback.
ulist* list_new() { return new (std::nothrow) ulist{nullptr, nullptr, 0}; }

int list_push_back(ulist* l, void* item, int32_t value) {
  if (!l) return 0;
  auto* k = new (std::nothrow) ulist_link{item, value, l->last, nullptr};
  // Nothing is linked yet, so after 0 the item is still the caller's to free.
  if (!k) return 0;
  if (l->last)
    l->last->next = k;
  else
    l->first = k;
  l->last = k;
  ++l->count;
  return 1;
}

void* list_pop_front(ulist* l, int32_t* value) {
  if (!l || !l->first) return nullptr;
  ulist_link* k = l->first;
  l->first = k->next;
  // Popping the sole link must reset last too, or the next push would write through a freed link.
  if (l->first)
    l->first->prev = nullptr;
  else
    l->last = nullptr;
  --l->count;
  if (value) *value = k->value;
  void* item = k->item;
  delete k;
  return item;
}

int32_t ulist_size(const ulist* l) { return l ? l->count : 0; }

void list_clear(ulist* l, void (*release)(void*)) {
  if (!l) return;
  while (l->count > 0) {
    void* it = list_pop_front(l, nullptr);
    // With a null release the items themselves stay allocated.
    if (release) release(it);
  }
}

void list_free(ulist* l, void (*release)(void*)) {
  if (!l) return;
  list_clear(l, release);
  delete l;
}

}  // namespace tarni::ubex
