// Runs a function when the scope it guards is left, however it is left: a worker's final clean-up.
#pragma once

#include <utility>

namespace vantrel {

template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { f_(); }

 private:
  F f_;
};

}  // namespace vantrel
