#pragma once

// OpenCV's image file codecs, loaded on first use. The codecs library brings over a hundred shared
// libraries of its own (GDAL and every format it reads), which cost each process that links it a
// third of a second to load under the sanitizers: most test processes and runner starts read and
// write no image file at all. Same arguments, results and exceptions as the cv:: functions of the
// same name; a codecs library that cannot be loaded throws std::runtime_error, naming the library
// and why.

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/imgcodecs.hpp>  // the flags and parameters, cv::IMREAD_COLOR and the like

namespace synth::codecs {

cv::Mat imread(const std::string& path, int flags);
bool imwrite(const std::string& path, cv::InputArray image, const std::vector<int>& params = {});
bool imencode(const std::string& extension, cv::InputArray image, std::vector<unsigned char>& bytes,
              const std::vector<int>& params = {});

}  // namespace synth::codecs
