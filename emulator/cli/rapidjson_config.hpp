// RapidJSON as this program uses it with tinygltf, the same in every translation unit (the
// build includes this first everywhere: inline RapidJSON code must not differ between them).
#pragma once

// Parse iteratively: a deeply nested file must not exhaust the stack.
#define RAPIDJSON_PARSE_DEFAULT_FLAGS kParseIterativeFlag
// tinygltf looks up optional members with operator[], which asserts in debug builds; the
// lookup itself answers null, which is what is wanted.
#define RAPIDJSON_ASSERT(x) ((void)0)
