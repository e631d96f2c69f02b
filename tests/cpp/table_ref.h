#pragma once
// Reading engine tables in tests: the table behind a handle for the length of
// one expression, and its address for identity checks.

template <class Ref>
const auto& deref(const Ref& ref) {
    return *ref;
}

template <class Ref>
const auto* table_addr(const Ref& ref) {
    return &*ref;
}
