#include "report/report_pdf.h"

#include <cmath>
#include <vector>

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QFont>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextOption>
#include <QTextTable>
#include <QUrl>

#include "core/custody_log.h"

namespace casemire::report {

namespace {

constexpr int RESOLUTION_DPI = 300;
constexpr double MARGIN_MM = 14.0;
// The bands above and below the text of each page, in millimetres.
constexpr double HEADER_MM = 7.0;
constexpr double FOOTER_MM = 8.0;
constexpr double BAND_FONT_PT = 7.5;

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

int mm_to_px(double mm)
{
    return static_cast<int>(mm / 25.4 * RESOLUTION_DPI + 0.5);
}

// Qt's layout splits a table between two pages wherever the page ends: an event's picture on one
// page and its frame number on the next, a source's hash apart from its name. Every table that
// fits on a page is moved to the next page when it would be split, together with the headings
// just above it. One layout shows where each table lies; the moves that follow from the first one
// are worked out from those positions (everything after a moved table moves down with it) up to
// the next forced page break, where that no longer holds, and the next layout goes on from there.
// A round also moves the few tables a shifted paragraph splits after all.
void keep_tables_whole(QTextDocument &doc, int body, const std::stop_token &stop)
{
    constexpr int MAX_ROUNDS = 24;
    // A table, and the heading block where the part kept together starts (invalid: none); or a
    // forced page break (no table).
    struct Unit
    {
        QTextTable *table = nullptr;
        QTextBlock heading;
        double top = 0.0;
        double bottom = 0.0;
        bool forced = false;
    };
    const auto forced_before = [](const QTextFormat::PageBreakFlags policy) {
        return (policy & QTextFormat::PageBreak_AlwaysBefore) != 0;
    };
    for (int round = 0; round < MAX_ROUNDS && !stop.stop_requested(); ++round) {
        doc.pageCount(); // lays the document out
        // Every position first: a format set on a table lays out what follows it again.
        QAbstractTextDocumentLayout *layout = doc.documentLayout();
        std::vector<Unit> units;
        QTextBlock heading;
        for (auto it = doc.rootFrame()->begin(); !it.atEnd(); ++it) {
            if (auto *table = qobject_cast<QTextTable *>(it.currentFrame())) {
                const QRectF r = layout->frameBoundingRect(table);
                Unit unit{table, heading, r.top(), r.bottom(), false};
                if (heading.isValid())
                    unit.top = layout->blockBoundingRect(heading).top();
                unit.forced =
                    forced_before(heading.isValid() ? heading.blockFormat().pageBreakPolicy()
                                                    : table->format().pageBreakPolicy());
                units.push_back(unit);
                heading = QTextBlock();
                continue;
            }
            const QTextBlock block = it.currentBlock();
            if (!block.isValid())
                continue;
            if (forced_before(block.blockFormat().pageBreakPolicy()))
                units.push_back(Unit{nullptr, {}, 0.0, 0.0, true});
            if (block.text().trimmed().isEmpty())
                continue;
            if (block.blockFormat().headingLevel() > 0) {
                if (!heading.isValid())
                    heading = block;
            } else {
                heading = QTextBlock();
            }
        }
        double shift = 0.0;
        std::vector<const Unit *> to_move;
        for (const Unit &unit : units) {
            if (unit.forced) {
                // Past a forced break the shift is not known until the next layout.
                if (shift > 0.0)
                    break;
                continue;
            }
            const double height = unit.bottom - unit.top;
            if (height >= body)
                continue;
            const double top = unit.top + shift;
            const double page_end = (std::floor(top / body) + 1) * body;
            if (top + height <= page_end)
                continue;
            to_move.push_back(&unit);
            shift += page_end - top;
        }
        for (const Unit *unit : to_move) {
            if (unit->heading.isValid()) {
                QTextCursor cursor(unit->heading);
                QTextBlockFormat format = unit->heading.blockFormat();
                format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
                cursor.setBlockFormat(format);
            } else {
                QTextTableFormat format = unit->table->format();
                format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
                unit->table->setFormat(format);
            }
        }
        if (to_move.empty())
            return;
    }
}

} // namespace

PdfOutcome print_report_pdf(const disclosure::ReportDocument &report, std::stop_token stop,
                            const disclosure::ReportProgress &progress)
{
    PdfOutcome outcome;
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setResolution(RESOLUTION_DPI);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(MARGIN_MM, MARGIN_MM, MARGIN_MM, MARGIN_MM),
                          QPageLayout::Millimeter);
    writer.setTitle(q(report.title));
    writer.setCreator(q("Veltrane Casemire " + CustodyLog::app_version()));

    // Laid out for the PDF itself, as QTextDocument::print does: fonts, images and lengths given
    // in CSS pixels are scaled to the writer's resolution.
    QTextDocument doc;
    doc.documentLayout()->setPaintDevice(&writer);
    QTextOption option = doc.defaultTextOption();
    // Paths and names without spaces wrap rather than run off the page; hashes fit whole.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc.setDefaultTextOption(option);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(9);
    doc.setDefaultFont(font);
    for (const disclosure::ReportImage &image : report.images) {
        QImage picture;
        picture.loadFromData(reinterpret_cast<const uchar *>(image.bytes.data()),
                             static_cast<int>(image.bytes.size()));
        doc.addResource(QTextDocument::ImageResource, QUrl(q(image.name)), picture);
    }
    if (stop.stop_requested()) {
        outcome.cancelled = true;
        return outcome;
    }
    doc.setHtml(q(report.html));

    const int width = writer.width();
    const int height = writer.height();
    const int header = mm_to_px(HEADER_MM);
    const int footer = mm_to_px(FOOTER_MM);
    const int body = height - header - footer;
    doc.setPageSize(QSizeF(width, body));
    keep_tables_whole(doc, body, stop);
    const int pages = doc.pageCount();
    if (stop.stop_requested()) {
        outcome.cancelled = true;
        return outcome;
    }

    QPainter painter;
    if (!painter.begin(&writer)) {
        outcome.error = "the PDF writer could not start";
        return outcome;
    }
    QFont band(QStringLiteral("DejaVu Sans"));
    band.setPointSizeF(BAND_FONT_PT);
    const QString head = q(report.header);
    const QString foot = q(report.footer);
    for (int page = 0; page < pages; ++page) {
        if (stop.stop_requested()) {
            painter.end();
            outcome.cancelled = true;
            return outcome;
        }
        if (page > 0)
            writer.newPage();
        painter.save();
        painter.translate(0, header - page * body);
        // Inset by a hair: a line ending exactly on the page boundary belongs to the page above
        // and is not drawn (clipped away, yet present in the text) on the page below too.
        doc.drawContents(&painter, QRectF(0, page * body + 8, width, body - 16));
        painter.restore();

        painter.save();
        painter.setFont(band);
        painter.setPen(QColor(0x44, 0x44, 0x44));
        const QRect top(0, 0, width, header - mm_to_px(2));
        painter.drawText(top, Qt::AlignLeft | Qt::AlignBottom | Qt::TextSingleLine,
                         painter.fontMetrics().elidedText(head, Qt::ElideRight, width));
        painter.drawLine(0, header - mm_to_px(1.5), width, header - mm_to_px(1.5));
        const int foot_top = height - footer + mm_to_px(1.5);
        painter.drawLine(0, foot_top, width, foot_top);
        const QRect bottom(0, foot_top + mm_to_px(1), width, footer - mm_to_px(2.5));
        painter.drawText(bottom, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, foot);
        painter.drawText(bottom, Qt::AlignRight | Qt::AlignTop | Qt::TextSingleLine,
                         QStringLiteral("page %1 of %2").arg(page + 1).arg(pages));
        painter.restore();
        if (progress)
            progress(static_cast<double>(page + 1) / pages, "Printing the PDF");
    }
    if (!painter.end()) {
        outcome.error = "the PDF writer could not finish";
        return outcome;
    }
    buffer.close();
    outcome.bytes = buffer.data().toStdString();
    outcome.pages = pages;
    outcome.ok = true;
    return outcome;
}

} // namespace casemire::report
