#include "report/report_pdf.h"

#include <cmath>
#include <limits>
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
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): never negative, a length on the page
    return static_cast<int>(mm / 25.4 * RESOLUTION_DPI + 0.5);
}

// What the page breaks are worked out from, in document order: each table or block of the root
// frame with where it lies.
struct Element
{
    QTextTable *table = nullptr; // else a block
    QTextBlock block;
    double top = 0.0;
    double bottom = 0.0;
    bool heading = false;
    bool forced = false; // starts a page of its own
};

std::vector<Element> elements_of(QTextDocument &doc)
{
    QAbstractTextDocumentLayout *layout = doc.documentLayout();
    std::vector<Element> out;
    for (auto it = doc.rootFrame()->begin(); !it.atEnd(); ++it) {
        Element e;
        if (auto *table = qobject_cast<QTextTable *>(it.currentFrame())) {
            const QRectF r = layout->frameBoundingRect(table);
            e.table = table;
            e.top = r.top();
            e.bottom = r.bottom();
            e.forced = table->format().pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore;
        } else {
            // Empty blocks too: Qt keeps one between two tables, and when it no longer fits on a
            // page it starts the next one, taking the table after it along.
            e.block = it.currentBlock();
            if (!e.block.isValid())
                continue;
            const QRectF r = layout->blockBoundingRect(e.block);
            e.top = r.top();
            e.bottom = r.bottom();
            e.heading = e.block.blockFormat().headingLevel() > 0;
            e.forced =
                e.block.blockFormat().pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore;
        }
        out.push_back(e);
    }
    return out;
}

// Where a table (with the headings just above it) must start a new page so that it is not split,
// worked out in one pass from positions laid out without pages: each piece goes where it lands,
// a piece that would cross the end of a page moves to the next one and everything after it with
// it, and what starts a page of its own starts the first page after what now comes before it.
// Returns the first element of each part to move. `gap` is the space Qt leaves at the head of a
// page before a piece moved there.
// A table that ends this close to the end of a page does not fit on it: its last border and
// spacing lie below the bounding rectangle the layout gives (300 dpi pixels).
constexpr double FIT_MARGIN = 24.0;
std::vector<const Element *> breaks_from(const std::vector<Element> &elements, double body,
                                         double gap)
{
    std::vector<const Element *> moves;
    double shift = 0.0;
    double last_bottom = 0.0; // where the previous piece now ends
    for (std::size_t i = 0; i < elements.size();) {
        // A piece: headings directly above a table go with it.
        std::size_t j = i;
        while (j < elements.size() && elements[j].heading && j + 1 < elements.size() &&
               (elements[j + 1].heading || elements[j + 1].table))
            ++j;
        const bool with_table = j > i ? elements[j].table != nullptr : false;
        const std::size_t last = with_table ? j : i;
        const Element &first = elements[i];
        const double top = first.top + shift;
        const double height = elements[last].bottom - first.top;
        if (first.forced) {
            const double page = std::ceil(std::max(last_bottom, top - gap) / body) * body;
            shift = page + gap - first.top;
        } else if (height < body &&
                   std::floor(top / body) != std::floor((top + height + FIT_MARGIN) / body) &&
                   (first.table || with_table)) {
            moves.push_back(&first);
            shift += (std::floor(top / body) + 1) * body + gap - top;
        } else if (!first.table && !with_table && height < body &&
                   std::floor(top / body) != std::floor((top + height) / body)) {
            // Qt moves a line that does not fit to the next page of its own accord.
            shift += (std::floor(top / body) + 1) * body - top;
        }
        last_bottom = elements[last].bottom + shift;
        i = last + 1;
    }
    return moves;
}

void move_to_next_page(const Element &e)
{
    if (e.table) {
        QTextTableFormat format = e.table->format();
        format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
        e.table->setFormat(format);
    } else {
        QTextCursor cursor(e.block);
        QTextBlockFormat format = e.block.blockFormat();
        format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
        cursor.setBlockFormat(format);
    }
}

// Qt's layout splits a table between two pages wherever the page ends: an event's picture on one
// page and its frame number on the next, a source's hash apart from its name. Every table that
// fits on a page is moved to the next page when it would be split, together with the headings
// just above it. The breaks are worked out from one layout without pages (a layout with pages
// already splits tables, which makes them taller), then the document is laid out on its pages and
// checked: a piece the first pass placed a little off is moved in a further round or two.
void keep_tables_whole(QTextDocument &doc, double width, double body, const std::stop_token &stop,
                       const disclosure::ReportProgress &progress)
{
    constexpr int MAX_ROUNDS = 6;
    // The space Qt leaves above a table or a heading moved to the head of a page, at 300 dpi.
    constexpr double PAGE_HEAD_GAP = 13.0;
    // NOLINTNEXTLINE(bugprone-integer-division): a quarter of the range of int, in whole pixels
    doc.setPageSize(QSizeF(width, std::numeric_limits<int>::max() / 4));
    doc.pageCount();
    const std::vector<Element> unpaged = elements_of(doc);
    {
        // One change for the layout to take in, not one per page: each change lays out all
        // that follows it again.
        QTextCursor edit(&doc);
        edit.beginEditBlock();
        for (const Element *e : breaks_from(unpaged, body, PAGE_HEAD_GAP))
            move_to_next_page(*e);
        edit.endEditBlock();
    }
    doc.setPageSize(QSizeF(width, body));
    for (int round = 0; round < MAX_ROUNDS && !stop.stop_requested(); ++round) {
        doc.pageCount(); // lays the document out on its pages
        if (progress)
            progress(0.5 * (round + 1) / (round + 2), "Laying out the pages");
        // Only tables that are still split: everything before the first of them is placed.
        const std::vector<Element> elements = elements_of(doc);
        const Element *split = nullptr;
        for (std::size_t i = 0; i < elements.size() && !split; ++i) {
            const Element &e = elements[i];
            if (!e.table || e.bottom - e.top >= body || e.forced)
                continue;
            if (std::floor(e.top / body) != std::floor((e.bottom - 1.0) / body))
                split = i > 0 && elements[i - 1].heading && !elements[i - 1].forced
                            ? &elements[i - 1]
                            : &e;
        }
        if (!split)
            return;
        move_to_next_page(*split);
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
    if (progress)
        progress(0.0, "Laying out the pages");
    doc.setHtml(q(report.html));

    const int width = writer.width();
    const int height = writer.height();
    const int header = mm_to_px(HEADER_MM);
    const int footer = mm_to_px(FOOTER_MM);
    const int body = height - header - footer;
    keep_tables_whole(doc, width, body, stop, progress);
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
            progress(0.5 + 0.5 * (page + 1) / pages, "Printing the PDF");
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
