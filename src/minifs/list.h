// The intrusive doubly linked list of the minifs engine: a circular list whose head is a
// link of its own; every link knows the record that holds it.
#pragma once

namespace romsmith::minifs {

template <typename T>
struct ListLink {
  ListLink* next = this;
  ListLink* prev = this;
  T* owner = nullptr;

  ListLink() = default;
  explicit ListLink(T* o) : owner(o) {}
  ListLink(const ListLink&) = delete;
  ListLink& operator=(const ListLink&) = delete;

  bool empty() const { return next == this; }
  bool linked() const { return next != this; }
  // Inserts `link` right after this head (at the front).
  void push_front(ListLink* link) {
    link->next = next;
    link->prev = this;
    next->prev = link;
    next = link;
  }
  void push_back(ListLink* link) { prev->push_front(link); }
  // Unlinks this link from whatever list holds it; harmless when unlinked.
  void unlink() {
    prev->next = next;
    next->prev = prev;
    next = prev = this;
  }
  T* first() const { return empty() ? nullptr : next->owner; }
  T* last() const { return empty() ? nullptr : prev->owner; }

  // Iteration over the owners, front to back. The loop body may not unlink the
  // current element; take next() first when it does.
  struct iterator {
    ListLink* at;
    T* operator*() const { return at->owner; }
    iterator& operator++() {
      at = at->next;
      return *this;
    }
    bool operator!=(const iterator& o) const { return at != o.at; }
  };
  iterator begin() { return iterator{next}; }
  iterator end() { return iterator{this}; }
};

}  // namespace romsmith::minifs
