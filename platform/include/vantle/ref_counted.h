// Counted references: RefCounted is the base of every shared platform object (the remote-object
// family and the service manager), and sp<T> is the counted reference to one. The object is
// deleted when its last sp<> goes. Objects are made with a count of zero; the first sp<> takes
// the first reference, so create them with sp<T>::make(...).
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace vantle {

class RefCounted {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  void incStrong() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the object when this was the last reference.
  void decStrong() const noexcept {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }
  int32_t strongCount() const noexcept { return count_.load(std::memory_order_relaxed); }

 protected:
  RefCounted() = default;
  // Only decStrong deletes: a destructor that runs with references left is our own bug.
  virtual ~RefCounted() { assert(count_.load(std::memory_order_relaxed) == 0); }

 private:
  mutable std::atomic<int32_t> count_{0};
};

template <typename T>
class sp {
 public:
  sp() noexcept = default;
  sp(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor): null converts freely
  explicit sp(T* object) noexcept : ptr_(object) { acquire(); }
  sp(const sp& other) noexcept : ptr_(other.ptr_) { acquire(); }
  sp(sp&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <typename U>
  sp(const sp<U>& other) noexcept : ptr_(other.get()) {  // NOLINT: upcasts are implicit
    acquire();
  }
  template <typename U>
  sp(sp<U>&& other) noexcept : ptr_(other.release()) {}  // NOLINT: upcasts are implicit
  ~sp() { clear(); }

  sp& operator=(sp other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  sp& operator=(std::nullptr_t) noexcept {
    clear();
    return *this;
  }

  template <typename... Args>
  static sp make(Args&&... args) {
    return sp(new T(std::forward<Args>(args)...));
  }

  T* get() const noexcept { return ptr_; }
  // The analyzer cannot follow the atomic count, so it takes every use after a copy has gone for
  // a use after free; ASan checks this for real.
  T* operator->() const noexcept { return ptr_; }  // NOLINT(clang-analyzer-cplusplus.NewDelete)
  T& operator*() const noexcept { return *ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  // Drops this reference; the sp is null afterwards.
  void clear() noexcept {
    if (ptr_ != nullptr) {
      std::exchange(ptr_, nullptr)->decStrong();
    }
  }

  // Hands the reference over to the caller without touching the count.
  T* release() noexcept { return std::exchange(ptr_, nullptr); }

  friend bool operator==(const sp& a, const sp& b) noexcept { return a.ptr_ == b.ptr_; }
  friend bool operator==(const sp& a, std::nullptr_t) noexcept { return a.ptr_ == nullptr; }

 private:
  void acquire() const noexcept {
    if (ptr_ != nullptr) {
      ptr_->incStrong();
    }
  }

  T* ptr_ = nullptr;
};

}  // namespace vantle
