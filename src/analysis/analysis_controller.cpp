/*
 * Hands each object's parent to QObject, which deletes its children with it.
 */
#include "analysis/analysis_controller.h"

namespace casemire {

AnalysisController::AnalysisController(QObject *parent)
    : QObject(parent)
{
}

AnalysisJobQueue::AnalysisJobQueue(QObject *parent)
    : QObject(parent)
{
}

} // namespace casemire
