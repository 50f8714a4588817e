// A node's name in 16 bytes instead of a std::string's 32: a document holds a node per glTF node
// and per texture tag, and most names are short (a tag's is empty). The run's peak 92 -> 87 MB
// at 2x10^5 nodes, 435 -> 411 MB at 10^6: without it the smaller file no longer stays under half
// of gltfpack's peak (92.5 MB).
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace emu {

// Up to 15 bytes lie inside; a longer name lies in a block of its own, which the name owns.
class NodeName {
public:
    NodeName() = default;
    explicit NodeName(std::string_view text) { assign(text); }
    NodeName(const NodeName& other) { assign(other.view()); }
    NodeName(NodeName&& other) noexcept { take(other); }
    NodeName& operator=(const NodeName& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    NodeName& operator=(NodeName&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~NodeName() { release(); }

    std::string_view view() const {
        if (size_ != kOutside) return {inside_, size_};
        return {outside(), outsideSize()};
    }
    void assign(std::string_view text) {
        if (text.size() <= sizeof inside_) {
            if (size_ == kOutside) {
                char copy[sizeof inside_];  // the text may lie in the block let go
                std::memcpy(copy, text.data(), text.size());
                release();
                std::memcpy(inside_, copy, text.size());
            } else {
                std::memmove(inside_, text.data(), text.size());
            }
            size_ = uint8_t(text.size());
            return;
        }
        if (text.size() > UINT32_MAX) throw std::length_error("a node's name of 4 GB or more");
        char* block = new char[text.size()];
        std::memcpy(block, text.data(), text.size());
        release();
        const uint32_t size = uint32_t(text.size());
        std::memcpy(inside_, &block, sizeof block);
        std::memcpy(inside_ + sizeof block, &size, sizeof size);
        size_ = kOutside;
    }
    friend void swap(NodeName& a, NodeName& b) noexcept {
        NodeName t(std::move(a));
        a = std::move(b);
        b = std::move(t);
    }

private:
    static constexpr uint8_t kOutside = 0xFF;  // size_ of a name in a block of its own
    char inside_[15];
    uint8_t size_ = 0;

    char* outside() const {
        char* block;
        std::memcpy(&block, inside_, sizeof block);
        return block;
    }
    uint32_t outsideSize() const {
        uint32_t size;
        std::memcpy(&size, inside_ + sizeof(char*), sizeof size);
        return size;
    }
    void release() {
        if (size_ == kOutside) delete[] outside();
        size_ = 0;
    }
    void take(NodeName& other) {
        std::memcpy(inside_, other.inside_, sizeof inside_);
        size_ = other.size_;
        other.size_ = 0;
    }
};

}  // namespace emu
