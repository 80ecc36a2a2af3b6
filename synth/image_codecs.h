#pragma once

// OpenCV's image file codecs, loaded on first use. The codecs library brings over a hundred shared
// libraries of its own (GDAL and every format it reads), which cost each process that links it a
// third of a second to load under the sanitizers: most test processes and runner starts read and
// write no image file at all. So programs do not link it: they reach it through a module of this
// project's that does (synth/image_codecs_module.h), loaded as the loader finds libraries. Same
// arguments, results and exceptions as the cv:: functions of the same name; codecs that cannot be
// loaded throw std::runtime_error with the words of whyUnavailable.

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/imgcodecs.hpp>  // the flags and parameters, cv::IMREAD_COLOR and the like

namespace synth::codecs {

// Loads the codecs unless they are loaded. Empty when they are usable, else what the functions below
// would throw ("cannot load OpenCV's image codecs: " and the loader's words), so that a run that will
// read or write an image file can be refused before its work. Never throws.
std::string whyUnavailable();

cv::Mat imread(const std::string& path, int flags);
bool imwrite(const std::string& path, cv::InputArray image, const std::vector<int>& params = {});
bool imencode(const std::string& extension, cv::InputArray image, std::vector<unsigned char>& bytes,
              const std::vector<int>& params = {});

}  // namespace synth::codecs
