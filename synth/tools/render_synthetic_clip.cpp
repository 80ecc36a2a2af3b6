// Writes the frames of a synthetic clip as binary PGM files, to look at what tests and benchmarks see.
// Usage: render_synthetic_clip <output prefix> [width height frames seed]

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "synth/clip.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: render_synthetic_clip <output prefix> [width height frames seed]\n";
        return 2;
    }
    try {
        synth::ClipSettings settings;
        if (argc >= 6) {
            settings.width = std::stoi(argv[2]);
            settings.height = std::stoi(argv[3]);
            settings.frames = std::stoul(argv[4]);
            settings.seed = std::stoull(argv[5]);
        }
        synth::SyntheticClip clip(settings);
        for (std::size_t i = 0; i < clip.frameCount(); ++i) {
            const cv::Mat frame = clip.frame(i);
            const std::string name = std::string(argv[1]) + std::to_string(i) + ".pgm";
            std::ofstream out(name, std::ios::binary);
            out << "P5\n" << frame.cols << " " << frame.rows << "\n255\n";
            for (int r = 0; r < frame.rows; ++r) {
                out.write(frame.ptr<char>(r), frame.cols);
            }
            if (!out) {
                std::cerr << "could not write " << name << "\n";
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "render_synthetic_clip: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
