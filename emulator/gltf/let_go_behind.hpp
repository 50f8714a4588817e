// The input let go behind the readers and writers that each go through a stretch of it.
#pragma once

#include "gltf_text.hpp"

namespace gltftext {

// For one of the readers that each go through a stretch of a source at the same time: lets go
// of what it has read behind it, a few megabytes at a time (Source::letGoBetween).
class LetGoBehind {
public:
    explicit LetGoBehind(const Source& source) : source_(source) {}
    void reached(const char* p);  // the reader is at p, after what it read before

private:
    const Source& source_;
    const char* behind_ = nullptr;  // what lies before is let go
};

}  // namespace gltftext
