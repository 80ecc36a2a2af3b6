#pragma once

#include <functional>

#include <glm/vec3.hpp>
#include <opencv2/core.hpp>

namespace math {

// Luminance weights of red, green and blue in a grey value.
inline const glm::vec3 RGB_TO_GRAY_COEFFS(0.212656f, 0.715158f, 0.072186f);

// True as soon as one value lies below 0 or above 1. NaN is not abnormal; an empty image is not.
bool containsAbnormalValues(const cv::Mat_<float>& image);
bool containsAbnormalValues(const cv::Mat_<cv::Vec<float, 3> >& image);

// dst = src clamped to [0, 1]; NaN stays NaN.
void truncate(const cv::Mat_<float>& src, cv::Mat_<float>& dst);

// Histogram equalisation into (0, 1]: the image is min-max normalised, cut into `bins` + 1 bins of
// width 1 / bins (the value 1 gets the last bin to itself) and every pixel becomes the share of
// pixels in its bin or a lower one. A constant image gives 1 everywhere. With levelShareLimit below
// 1, no bin counts for more than that share of the pixels, and the shares are of the counts so
// limited: a flat area filling most of the image no longer takes most of the range for its one
// level. Throws utils::BaseException when bins is not positive.
void equalizeHist(const cv::Mat_<float>& src, cv::Mat_<float>& dst, int bins, double levelShareLimit = 1.0);

// Contrast-limited adaptive histogram equalisation: clip limit 1, 16 x 16 tiles.
void equalizeHistWithClahe(const cv::Mat_<unsigned char>& src, cv::Mat_<unsigned char>& dst);

// dst = base + factor * (G5(src) - G11(G5(src))), a band-pass detail layer added to the image;
// base is the 3 x 3 blur of src when `smooth`, else src.
void enhanceContrastWithDog(const cv::Mat_<float>& src, cv::Mat_<float>& dst, float factor, bool smooth);

// The 8-bit grey image the clip analysis and the tracking work on, from a float grey frame:
// detail-enhanced, clamped, scaled to 0..255 and CLAHE-equalised. The work before the equalisation
// runs in bands of rows on the default pool, pixel for pixel the same as over the whole image; between
// rounds of bands the calling thread asks stopRequested (when given), and a true answer ends the work:
// false, with dst left empty. A large frame otherwise holds a stop for a second or more.
bool preprocessForBetterPrecalc(const cv::Mat_<float>& src, cv::Mat_<unsigned char>& dst,
                                const std::function<bool()>& stopRequested = {});

}  // namespace math
