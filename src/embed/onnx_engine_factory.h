// The engine factory of the ONNX Runtime engine (see engine_factory.h):
// OnnxEmbedder::open, OnnxReranker::open and
// download_user_defined_reranker behind the factory's three members.
#pragma once

#include "embed/engine_factory.h"

namespace morvane::embed {

EngineFactory onnx_engine_factory();

}  // namespace morvane::embed
