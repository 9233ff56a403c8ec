#pragma once

// Made-up detector output for the tracking tests: objects moving on known paths, sampled as a
// run's object detector samples them, with the detector's habits (jitter, a box lost where two
// overlap) when asked.

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "analysis/colour_names.h"
#include "analysis/sightings.h"

namespace casemire::test {

// One object: where its box is at time t (normalised; absent while it is out of the picture).
struct Walker
{
    std::string class_name = "person";
    std::function<std::optional<NormBox>(double t)> box;
    std::vector<float> appearance; // palette shares (APPEARANCE_BINS) or empty
};

// A person-sized box whose feet move in a straight line from `from` to `to` between t0 and t1,
// standing still at `to` afterwards until `gone` (never when negative).
inline std::function<std::optional<NormBox>(double)> straight(std::array<double, 2> from,
                                                              std::array<double, 2> to, double t0,
                                                              double t1, double height = 0.2,
                                                              double gone = -1.0)
{
    return [=](double t) -> std::optional<NormBox> {
        if (t < t0 || (gone >= 0 && t > gone))
            return std::nullopt;
        const double a = t1 > t0 ? std::min(1.0, (t - t0) / (t1 - t0)) : 1.0;
        const double x = from[0] + (to[0] - from[0]) * a;
        const double y = from[1] + (to[1] - from[1]) * a;
        const double w = height * 0.4 * 0.75; // a person is about 0.4 of its height wide
        return NormBox{static_cast<float>(x - w / 2), static_cast<float>(y - height),
                       static_cast<float>(x + w / 2), static_cast<float>(y)};
    };
}

// Palette shares with all of the upper part in one colour and the lower in another.
inline std::vector<float> dressed(std::size_t upper, std::size_t lower)
{
    std::vector<float> a(APPEARANCE_BINS, 0.0f);
    a[upper] = 1.0f;
    a[COLOUR_PALETTE.size() + lower] = 1.0f;
    return a;
}

struct SceneOptions
{
    double fps = 10.0;
    int detector_every = 1; // the detector runs on every n-th picture
    double duration_s = 20.0;
    double jitter = 0.0; // of box edges, as a share of the box height (deterministic noise)
    // Of two boxes overlapping by more than this (intersection over the smaller), the detector
    // reports only the nearer one (lower feet), as a real one does when people cross.
    double occlusion = 2.0; // > 1: never
    // Stretches where the motion gate kept the detector off (no picture of them is examined).
    std::vector<std::pair<double, double>> gated;
    unsigned seed = 1;
};

inline double overlap_of_smaller(const NormBox &a, const NormBox &b)
{
    const double w = std::min(a.right, b.right) - std::max(a.left, b.left);
    const double h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    if (w <= 0 || h <= 0)
        return 0.0;
    const double smaller = std::min(a.width() * a.height(), b.width() * b.height());
    return w * h / smaller;
}

// The examined pictures of a run over the walkers. Sighting i of a picture is walker i's when
// `truth` is given (it receives, per picture, the walker index of each sighting).
inline std::vector<ExaminedPicture> scene(const std::vector<Walker> &walkers, const SceneOptions &o,
                                          std::vector<std::vector<int>> *truth = nullptr)
{
    std::mt19937 rng(o.seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<ExaminedPicture> out;
    const int count = static_cast<int>(std::lround(o.duration_s * o.fps));
    for (int n = 1; n < count; ++n) {
        ExaminedPicture p;
        p.frame = n;
        p.seconds = n / o.fps;
        p.aspect = 4.0 / 3.0;
        const bool gated = std::any_of(o.gated.begin(), o.gated.end(), [&](const auto &g) {
            return p.seconds >= g.first && p.seconds < g.second;
        });
        p.decided = n % o.detector_every == 0;
        p.detector_ran = p.decided && !gated;
        std::vector<int> who;
        if (p.detector_ran) {
            std::vector<std::pair<int, NormBox>> boxes;
            for (int i = 0; i < static_cast<int>(walkers.size()); ++i)
                if (auto b = walkers[i].box(p.seconds))
                    boxes.emplace_back(i, *b);
            for (const auto &[i, b] : boxes) {
                const bool hidden = std::any_of(boxes.begin(), boxes.end(), [&](const auto &o2) {
                    return o2.first != i && overlap_of_smaller(b, o2.second) > o.occlusion &&
                           (o2.second.bottom > b.bottom ||
                            (o2.second.bottom == b.bottom && o2.first < i));
                });
                if (hidden)
                    continue;
                Sighting s;
                s.class_name = walkers[i].class_name;
                s.confidence = 0.7f;
                const float j = static_cast<float>(o.jitter * b.height());
                s.box = {b.left + j * static_cast<float>(noise(rng)),
                         b.top + j * static_cast<float>(noise(rng)),
                         b.right + j * static_cast<float>(noise(rng)),
                         b.bottom + j * static_cast<float>(noise(rng))};
                s.appearance = walkers[i].appearance;
                p.sightings.push_back(s);
                who.push_back(i);
            }
        }
        p.fired = !p.sightings.empty();
        p.credited = p.fired ? "rfdetr" : "";
        out.push_back(std::move(p));
        if (truth)
            truth->push_back(std::move(who));
    }
    return out;
}

} // namespace casemire::test
