// Runs a cleanup when a scope ends, however it ends (an error thrown included).
#ifndef CBTRAIN_BASE_SCOPE_H
#define CBTRAIN_BASE_SCOPE_H

#include <utility>

template <typename F>
class ScopeExit {
  public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() { f_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

  private:
    F f_;
};

#endif
