/*
 * Builds a project in memory with loops whose values derive from the loop index, as input of a
 * fixed shape for measuring. Videos are added first, because each event then takes its video's id
 * from the project. Paths are only put together as text; this code creates no folder, video or
 * thumbnail. The caller owns the returned project.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/project.h"

// A large case as an investigation of a month of footage has: 200 videos of an hour each, with an
// area of interest and analytics, and 50,000 events with detection metadata (motion regions or
// object boxes). Video and thumbnail paths lie under `folder`.
inline std::unique_ptr<casemire::Project> large_case(const std::filesystem::path &folder)
{
    using namespace casemire;
    auto project = std::make_unique<Project>();
    project->name = "Benchmark case \xe2\x80\x94 Nordbahnhof";
    for (int i = 0; i < 200; ++i) {
        auto v = std::make_shared<VideoFile>();
        v->path = (folder / "videos" / ("cam" + std::to_string(i % 12)) /
                   ("clip_" + std::to_string(i) + ".mp4"))
                      .string();
        v->name = "clip_" + std::to_string(i) + ".mp4";
        v->fps = 25.0;
        // Agrees with the rate and length around it: 25 pictures a second for 3600 s make 90000.
        v->total_frames = 90000;
        v->duration = 3600.0;
        v->resolution = {1920, 1080};
        Polygon p;
        p.points = {{0.1, 0.1}, {0.9, 0.12}, {0.85, 0.9}, {0.12, 0.88}};
        v->polygons.push_back(p);
        auto &cfg = analytic_entry(v->analytics_config, "motion");
        cfg.enabled = true;
        cfg.properties = {{"sampling_rate", 5}, {"scale", 0.5}};
        project->add_video(v);
    }
    for (int i = 0; i < 50000; ++i) {
        auto e = std::make_shared<Event>();
        // Deals events out in turn, so event 203 goes to the video at index 3. The 200 must not
        // exceed the number of videos added above.
        e->video_id = project->videos[i % 200]->id;
        e->frame = i * 7;
        e->timestamp = e->frame / 25.0;
        // Multiples of 3, 0 included, become rfdetr: 16,667 of the 50,000. The metadata branch
        // below tests the same remainder, so type and metadata agree; change both together.
        e->type = i % 3 ? "motion" : "rfdetr";
        e->confidence = 0.5 + (i % 50) / 100.0;
        e->thumbnail = (folder / "thumbnails" / (e->id + ".jpg")).string();
        if (i % 3) {
            e->metadata = {
                {"type", "motion_regions"},
                {"scale", {640, 360}},
                {"pixel_count", 2000 + i % 900},
                {"threshold", 2000},
                {"regions",
                 Json::array({{{"x", i % 600}, {"y", 20}, {"w", 40}, {"h", 80}, {"area", 2400}},
                              {{"x", 10}, {"y", i % 300}, {"w", 12}, {"h", 30}, {"area", 310}}})}};
        } else {
            e->metadata = {{"type", "detections"},
                           {"scale", {512, 512}},
                           {"items", Json::array({{{"xyxy", {10.5 + i % 400, 20.25, 60.75, 180.0}},
                                                   {"class_id", 0},
                                                   {"class_name", "person"},
                                                   {"confidence", 0.8125}},
                                                  {{"xyxy", {200.0, 210.5, 330.0, 300.125}},
                                                   {"class_id", 2},
                                                   {"class_name", "car"},
                                                   {"confidence", 0.66}}})}};
        }
        project->add_event(e);
    }
    return project;
}
