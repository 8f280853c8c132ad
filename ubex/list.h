// Lists of the Ubex library: an intrusive circular doubly linked list (a
// head is a link pointing to itself when empty) and a small owning list of
// item pointers with a count (the I/O buffer's write list; no lock of its
// own).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tarni::ubex {

struct list_head {
  list_head* next;
  list_head* prev;
};

inline void INIT_LIST_HEAD(list_head* h) { h->next = h->prev = h; }
inline void list_add(list_head* e, list_head* h) {
  e->next = h->next;
  e->prev = h;
  h->next->prev = e;
  h->next = e;
}
inline void list_add_tail(list_head* e, list_head* h) {
  e->next = h;
  e->prev = h->prev;
  h->prev->next = e;
  h->prev = e;
}
inline void list_del(list_head* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e->prev = nullptr;
}
inline bool list_empty(const list_head* h) { return h->next == h; }
inline list_head* list_peek_head(list_head* h) { return list_empty(h) ? nullptr : h->next; }

// Element of type T from its embedded link member.
#define ubex_list_entry(ptr, T, member) \
  reinterpret_cast<T*>(reinterpret_cast<char*>(ptr) - offsetof(T, member))

// ---- counted list of item pointers ----
struct ulist_link {
  void* item;
  int32_t value;
  ulist_link* prev;
  ulist_link* next;
};
struct ulist {
  ulist_link* first;
  ulist_link* last;
  int32_t count;
};

ulist* list_new();
// 1, or 0 when the link cannot be made.
int list_push_back(ulist* l, void* item, int32_t value);
// The first item (value through *value when given), null when empty.
void* list_pop_front(ulist* l, int32_t* value);
int32_t ulist_size(const ulist* l);
void list_clear(ulist* l, void (*release)(void*));
void list_free(ulist* l, void (*release)(void*));

}  // namespace tarni::ubex
