#include "ui/project_pane.h"

#include "ui/placeholder_frame.h"

namespace casemire::ui {

ProjectPane::ProjectPane(QWidget *parent)
    : QWidget(parent)
{
    build_placeholder_frame(this, tr("Project Files"),
                            tr("Open or create a project,\nthen drag videos here"));
}

void ProjectPane::set_project(std::shared_ptr<Project> project)
{
    project_ = std::move(project);
}

} // namespace casemire::ui
