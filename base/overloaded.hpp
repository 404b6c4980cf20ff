#pragma once
// A visitor made of lambdas, one per alternative:
//   std::visit(base::Overloaded{[](const A&) {...}, [](const B&) {...}}, v);
namespace base {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace base
