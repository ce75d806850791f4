#pragma once
// The one way to own an object of a C library: std::unique_ptr with a deleter made from the
// library's own free function.
//
//   using Bio = base::CHandle<BIO, BIO_free>;
//   Bio bio(BIO_new_mem_buf(text.data(), size));   // BIO_free runs when bio goes away
//
// A function-like macro (OPENSSL_free) or a call with more arguments needs a small named function
// to stand for it. The deleter is stateless, so a handle is the size of a plain pointer.
#include <memory>

namespace morva::base {

// Calls `Free` on the pointer; std::unique_ptr never hands it a null one. Whatever `Free` returns
// (BIO_free's int) is dropped.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* pointer) const noexcept {
    Free(pointer);
  }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, Deleter<Free>>;

}  // namespace morva::base
