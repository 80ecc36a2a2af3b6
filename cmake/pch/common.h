// Headers that most translation units of a target parse, precompiled once per target instead.
// Only headers that every target can find and that no source configures with macros of its own.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#if __has_include(<opencv2/core.hpp>)
#include <opencv2/core.hpp>
#endif
