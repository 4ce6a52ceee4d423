#pragma once

// What the history's views share without a chart: the spans they offer and the colour of each
// outcome level. The overview (in the program) and the history window (in its module) both use
// them, so they agree.

#include "history/cycle_record.h"

#include <QColor>

namespace vorn {

// The spans offered for a history and its exports, in days.
inline constexpr int history_span_days[] = {1, 7, 30};

// The colour of a day's worst outcome, or of a cycle's.
inline QColor level_colour(history::level level) {
    switch (level) {
        case history::level::healthy:
            return QColor(46, 160, 67);
        case history::level::recovered:
            return QColor(230, 140, 20);
        case history::level::failed:
            break;
    }
    return QColor(214, 40, 40);
}

}  // namespace vorn
