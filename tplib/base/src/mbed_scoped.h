#pragma once
// Scope owner of one mbed TLS context: Init on construction, Free (which
// wipes the context) on every exit path.

template <typename T, void (*Init)(T *), void (*Free)(T *)>
class mbed_scoped {
 public:
  mbed_scoped() { Init(&v_); }
  ~mbed_scoped() { Free(&v_); }
  mbed_scoped(const mbed_scoped &) = delete;
  mbed_scoped &operator=(const mbed_scoped &) = delete;
  T *get() { return &v_; }

 private:
  T v_;
};
