#pragma once

namespace mw::model {

// The linear modifier model of the head and body models: three rows per vertex, one column per argument.
// Only passed through so far; its matrix and operations come with the face model.
class LKModel {};

}  // namespace mw::model
