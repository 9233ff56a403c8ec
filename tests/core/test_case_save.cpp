#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "core/case_save.h"
#include "core/project.h"
#include "support/test_support.h"

using namespace casemire;
namespace fs = std::filesystem;

namespace {

// A case with a video, a view and `events` events of that video, unflagged and without notes.
std::unique_ptr<Project> sample_case(const fs::path &folder, int events)
{
    auto p = std::make_unique<Project>();
    p->name = "Snapshot case";
    p->file_path = (folder / "case.vtvproj").string();
    auto v = std::make_shared<VideoFile>();
    v->path = (folder / "videos" / "gate.mp4").string();
    v->name = "gate.mp4";
    p->add_video(v);
    auto view = std::make_shared<View>();
    view->name = "Gate";
    p->add_view(view);
    for (int i = 0; i < events; ++i) {
        auto e = std::make_shared<Event>();
        e->video_id = v->id;
        e->frame = i * 5;
        e->type = "motion";
        e->metadata = {{"pixel_count", 100 + i}};
        p->add_event(e);
    }
    p->settings["review"] = {{"sort", "frame"}};
    return p;
}

// Every kind of change a window makes to an open case while a snapshot of it is written.
void change_everything(Project &p)
{
    for (const auto &e : p.events) {
        p.before_event_change(*e);
        e->flagged = true;
        e->notes = "seen";
        e->metadata["pixel_count"] = 0;
    }
    auto added = std::make_shared<Event>();
    added->video_id = p.videos[0]->id;
    p.add_event(added);
    p.events.erase(p.events.begin());
    p.videos[0]->name = "renamed.mp4";
    p.videos[0]->polygons.emplace_back();
    p.views[0]->name = "Renamed";
    p.settings["review"]["sort"] = "type";
    p.name = "Renamed case";
}

} // namespace

// A snapshot writes the case as it was when taken, whatever the case did since (the file's form
// itself is that of every save, which goes through a snapshot: see ProjectFile).
TEST(CaseSnapshot, WritesTheCaseAsTakenWhateverChangesAfter)
{
    test::TempDir dir;
    auto p = sample_case(dir.path(), 50);
    const auto snapshot = CaseSnapshot::take(*p);
    const std::string taken = snapshot->file_text(dir.str());
    change_everything(*p);
    EXPECT_EQ(snapshot->file_text(dir.str()), taken);

    ASSERT_TRUE(write_case_snapshot(*snapshot, {(dir / "snap.vtvproj").string()}).ok());
    EXPECT_EQ(test::read_file(dir / "snap.vtvproj"), taken);
    const auto reopened = Project::load((dir / "snap.vtvproj").string());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->name, "Snapshot case");
    EXPECT_EQ(reopened->events.size(), 50u);
    for (const auto &e : reopened->events)
        EXPECT_FALSE(e->flagged);
}

// The window goes on changing events in place while the saver's thread writes them: the file
// holds none of those changes (an event changed before it was written would show it).
TEST(CaseSaver, ChangesMadeDuringTheWriteStayOutOfTheFile)
{
    test::TempDir dir;
    auto p = sample_case(dir.path(), 20000);
    CaseSaver saver;
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<CaseSaveResult> result;
    saver.start(CaseSnapshot::take(*p), {*p->file_path}, [&](const CaseSaveResult &r) {
        std::lock_guard lock(mutex);
        result = r;
        cv.notify_all();
    });
    change_everything(*p);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(2), [&] { return result.has_value(); }));
    }
    saver.wait();
    ASSERT_TRUE(result->ok()) << result->error;
    const auto saved = Project::load(*p->file_path);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->events.size(), 20000u);
    for (const auto &e : saved->events) {
        ASSERT_FALSE(e->flagged) << "event at " << e->frame;
        ASSERT_EQ(e->metadata["pixel_count"], 100 + e->frame / 5);
    }
    EXPECT_EQ(saved->videos[0]->name, "gate.mp4");
    EXPECT_EQ(saved->name, "Snapshot case");
}

// A write that fails says why, and the file already there is untouched; the next one, queued
// behind it, succeeds.
TEST(CaseSaver, AFailedWriteSaysWhyAndLeavesTheOldFile)
{
    test::TempDir dir;
    auto p = sample_case(dir.path(), 3);
    ASSERT_TRUE(p->save());
    const std::string before = test::read_file(*p->file_path);
    test::write_file(dir / "not-a-folder", "x");
    CaseSaver saver;
    std::mutex mutex;
    std::vector<CaseSaveResult> results;
    auto note = [&](const CaseSaveResult &r) {
        std::lock_guard lock(mutex);
        results.push_back(r);
    };
    // Queued one behind the other, written in that order.
    saver.start(CaseSnapshot::take(*p), {(dir / "not-a-folder" / "case.vtvproj").string()}, note);
    saver.start(CaseSnapshot::take(*p), {*p->file_path, true, 2}, note);
    saver.wait();
    EXPECT_FALSE(saver.busy());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].ok());
    EXPECT_EQ(test::read_file(*p->file_path).substr(0, 20), before.substr(0, 20));
    EXPECT_TRUE(results[1].ok()) << results[1].error;
    EXPECT_EQ(test::read_file(dir / "case.vtvproj.bak1"), before);
}
