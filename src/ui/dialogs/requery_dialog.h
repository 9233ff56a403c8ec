#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QFutureWatcher>

#include "analysis/motion_requery.h"
#include "core/project.h"

class QDoubleSpinBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace casemire::ui {

// Asks an analysed video a new question from the motion index its run left in the case: which
// of its areas (and its view's) to look in, none meaning the whole picture, and the threshold, as
// changed pixels or as a share of the areas. The answer is computed on a worker from the index
// alone; `store` then files its events (marked as derived) and the case-log record, and the
// dialog says what was found.
class RequeryDialog : public QDialog
{
    Q_OBJECT

public:
    // `video` carries the analytics settings its runs use; `view_areas` are its view's areas.
    // `store` files an answer in the case and gives the number of events stored.
    RequeryDialog(const std::string &case_file, const VideoFile &video,
                  const std::vector<Polygon> &view_areas,
                  std::function<int(const CaseRequery &)> store, QWidget *parent = nullptr);
    ~RequeryDialog() override;

    // The question as the fields set it.
    RequeryQuestion question() const;
    // Starts the re-query on a worker (the Find Events button).
    void run();
    bool is_running() const;

    QListWidget *areas() const { return areas_; }
    QSpinBox *threshold() const { return threshold_; }
    QDoubleSpinBox *share() const { return share_; }
    QPushButton *find_button() const { return find_; }
    QLabel *index_label() const { return index_; }
    QLabel *result_label() const { return result_; }

signals:
    // The last re-query ended (its result text is shown).
    void finished_requery();

private:
    void _answered(const CaseRequery &answer);

    std::string case_file_;
    VideoFile video_;
    std::vector<Polygon> candidates_;
    std::function<int(const CaseRequery &)> store_;
    QListWidget *areas_ = nullptr;
    QSpinBox *threshold_ = nullptr;
    QDoubleSpinBox *share_ = nullptr;
    QPushButton *find_ = nullptr;
    QLabel *index_ = nullptr;
    QLabel *result_ = nullptr;
    QFutureWatcher<CaseRequery> *watcher_ = nullptr;
};

} // namespace casemire::ui
