// Areas of interest: the polygon editor and the player's drawing and vertex editing, stored in
// the selected view (copied to its videos) or the current video.

#include "core/edit_target.h"
#include "ui/main_window.h"
#include "ui/polygon_editor.h"
#include "ui/video_player.h"

namespace casemire::ui {

// ---- What a selection shows -------------------------------------------------------------------

void MainWindow::_show_video_areas(const VideoFile &video)
{
    polygon_editor_->set_polygons(video.polygons);
    video_player_->set_editable_polygons(polygon_editor_->get_editable_polygons());
    if (video.resolution[0] > 0)
        polygon_editor_->set_frame_size(static_cast<int>(video.resolution[0]),
                                        static_cast<int>(video.resolution[1]));
}

void MainWindow::_show_view_areas(const View &view, const VideoPtr &backdrop)
{
    polygon_editor_->set_polygons(view.polygons);
    // Known before the backdrop's first frame arrives, so a click cannot be normalised by the
    // size of the clip shown before.
    if (backdrop && backdrop->resolution[0] > 0)
        polygon_editor_->set_frame_size(static_cast<int>(backdrop->resolution[0]),
                                        static_cast<int>(backdrop->resolution[1]));
    if (!backdrop)
        video_player_->clear_polygons();
}

void MainWindow::_clear_areas_shown()
{
    polygon_editor_->clear();
    video_player_->clear_polygons();
}

bool MainWindow::_store_areas(const std::vector<Polygon> &polygons)
{
    if (!project)
        return false;
    const EditTarget target = edit_target_for(current_view, current_video);
    const bool keep =
        target.view &&
        _keep_members_own(*target.view, members_with_own_polygons(*project, *target.view),
                          tr("areas of interest"));
    return store_polygons(*project, target, polygons, keep);
}

// ---- Drawing ----------------------------------------------------------------------------------

void MainWindow::start_drawing_area()
{
    if (!polygon_editor_->start_add_polygon())
        _show_status(tr("Select a video or a view to draw an area of interest on"));
}

void MainWindow::_on_drawing_mode_changed(bool drawing)
{
    video_player_->set_drawing_mode(drawing);
    // Whatever the player completed in an earlier drawing must not pass for this one's result
    // (see _on_polygon_drawing_finished).
    video_player_->clear_drawing_state();
    _show_status(drawing ? tr("Drawing mode: Left-click to add points, Right-click to finish")
                         : tr("Drawing mode disabled"));
}

void MainWindow::_on_polygon_point_added(int x, int y)
{
    polygon_editor_->add_point(x, y);
}

void MainWindow::_on_polygon_drawing_finished()
{
    // The player ends every drawing with the same report. A right click with three points or
    // more leaves the completed polygon with the player; Escape (or fewer points) leaves none,
    // and the editor's own copy of the points must then not become a polygon.
    const bool completed = !video_player_->get_polygons().empty();
    const bool escaped = !completed && polygon_editor_->get_current_drawing_points().size() >= 3;
    if (completed && polygon_editor_->finish_polygon()) {
        _show_status(tr("Polygon created"));
        video_player_->set_editable_polygons(polygon_editor_->get_editable_polygons());
        video_player_->clear_drawing_state();
        if (_store_areas(polygon_editor_->get_polygons()))
            update_title();
        return;
    }
    polygon_editor_->cancel_drawing();
    video_player_->clear_drawing_state();
    _show_status(escaped ? tr("Polygon cancelled")
                         : tr("Polygon cancelled (need at least 3 points)"));
}

void MainWindow::_on_polygons_changed(const std::vector<casemire::Polygon> &polygons)
{
    if (!_store_areas(polygons))
        return;
    update_title();
    video_player_->set_editable_polygons(polygon_editor_->get_editable_polygons());
}

// ---- Vertex editing ---------------------------------------------------------------------------

void MainWindow::_on_editing_mode_changed(bool editing, const QString &polygon_id)
{
    video_player_->set_editing_mode(editing, polygon_id);
    if (editing) {
        _show_status(
            tr("Edit mode: Drag points to move, Right-click to delete, Double-click edge to add"));
    } else {
        _show_status(tr("Edit mode finished"));
        video_player_->set_editable_polygons(polygon_editor_->get_editable_polygons());
    }
}

void MainWindow::_on_vertex_moved(const QString &polygon_id, int vertex_index, int x, int y)
{
    polygon_editor_->update_polygon_point(polygon_id, vertex_index, x, y);
    video_player_->set_editable_polygons(polygon_editor_->get_editable_polygons());
}

void MainWindow::_on_vertex_deleted(const QString &polygon_id, int vertex_index)
{
    if (!polygon_editor_->delete_polygon_point(polygon_id, vertex_index)) {
        _show_status(tr("Cannot delete: polygon needs at least 3 points"));
        return;
    }
    video_player_->set_editable_polygons(polygon_editor_->get_editable_polygons());
}

void MainWindow::_on_vertex_inserted(const QString &polygon_id, int edge_index, int x, int y)
{
    polygon_editor_->insert_polygon_point(polygon_id, edge_index, x, y);
    video_player_->set_editable_polygons(polygon_editor_->get_editable_polygons());
}

void MainWindow::_on_editing_finished()
{
    polygon_editor_->finish_editing();
}

} // namespace casemire::ui
