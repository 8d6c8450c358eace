// Vector<T>: the platform's sequence, as returned by the service manager's list of names.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace vantle {

template <typename T>
class Vector {
 public:
  Vector() = default;

  size_t size() const { return items_.size(); }
  bool isEmpty() const { return items_.empty(); }
  const T& operator[](size_t index) const { return items_[index]; }
  T& operator[](size_t index) { return items_[index]; }

  void add(T item) { items_.push_back(std::move(item)); }
  void reserve(size_t count) { items_.reserve(count); }
  void clear() { items_.clear(); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<T> items_;
};

}  // namespace vantle
