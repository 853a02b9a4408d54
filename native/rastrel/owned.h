// Ownership of objects from the C libraries the rasterizer draws with: the
// library's release function is part of the pointer's type.
#ifndef SCRIVETTE_NATIVE_RASTREL_OWNED_H_
#define SCRIVETTE_NATIVE_RASTREL_OWNED_H_

#include <memory>

namespace scrivette::rastrel {

template <auto Release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* object) const {
    Release(object);
  }
};

template <typename T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace scrivette::rastrel

#endif  // SCRIVETTE_NATIVE_RASTREL_OWNED_H_
