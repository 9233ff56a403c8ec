#pragma once

#include <memory>

#include <QWidget>

#include "core/project.h"

namespace casemire::ui {

// The project tree in the top-left of the main window.
//
// Placeholder: shows an empty titled frame and keeps the project it is given. The tree, its
// drag and drop and its requests to the window replace this file.
class ProjectPane : public QWidget
{
    Q_OBJECT

public:
    explicit ProjectPane(QWidget *parent = nullptr);

    // Holds the window's project (the same object, never a copy); null when none is open.
    void set_project(std::shared_ptr<Project> project);
    const std::shared_ptr<Project> &project() const { return project_; }

private:
    std::shared_ptr<Project> project_;
};

} // namespace casemire::ui
