#include "analysis/object_tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "analysis/colour_names.h"
#include "core/identity.h"

namespace casemire {

namespace {

constexpr double NO_MATCH = 1e9;
// How close to the picture's side or lower edge a box is cut off by it.
constexpr float EDGE = 0.01f;

// Classes the detector confuses with each other for the same object (the van taken for a truck
// on one picture and a car on the next) may continue one track, at a price.
int class_group(const std::string &name)
{
    if (name == "car" || name == "truck" || name == "bus")
        return 1;
    if (name == "bicycle" || name == "motorcycle")
        return 2;
    return 0;
}

bool same_object_class(const std::string &a, const std::string &b)
{
    return a == b || (class_group(a) != 0 && class_group(a) == class_group(b));
}

// The least-cost assignment of rows to columns (Hungarian method with potentials, rows <= columns):
// for each row, its column.
std::vector<int> assign_rows(const std::vector<std::vector<double>> &cost, int columns)
{
    const int n = static_cast<int>(cost.size());
    const int m = columns;
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> u(n + 1, 0.0), v(m + 1, 0.0);
    std::vector<int> p(m + 1, 0), way(m + 1, 0);
    for (int i = 1; i <= n; ++i) {
        p[0] = i;
        int j0 = 0;
        std::vector<double> minv(m + 1, inf);
        std::vector<char> used(m + 1, 0);
        do {
            used[j0] = 1;
            const int i0 = p[j0];
            double delta = inf;
            int j1 = 0;
            for (int j = 1; j <= m; ++j) {
                if (used[j])
                    continue;
                const double cur = cost[i0 - 1][j - 1] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (int j = 0; j <= m; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        do {
            const int j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<int> out(n, -1);
    for (int j = 1; j <= m; ++j)
        if (p[j] != 0)
            out[p[j] - 1] = j - 1;
    return out;
}

// Pairs (track, sighting) of least total cost, leaving out pairs that cost NO_MATCH.
std::vector<std::pair<int, int>> least_cost_pairs(const std::vector<std::vector<double>> &cost,
                                                  int tracks, int sightings)
{
    std::vector<std::pair<int, int>> out;
    if (tracks == 0 || sightings == 0)
        return out;
    if (tracks <= sightings) {
        const std::vector<int> col = assign_rows(cost, sightings);
        for (int t = 0; t < tracks; ++t)
            if (col[t] >= 0 && cost[t][col[t]] < NO_MATCH)
                out.emplace_back(t, col[t]);
    } else {
        std::vector<std::vector<double>> transposed(sightings, std::vector<double>(tracks));
        for (int t = 0; t < tracks; ++t)
            for (int s = 0; s < sightings; ++s)
                transposed[s][t] = cost[t][s];
        const std::vector<int> row = assign_rows(transposed, tracks);
        for (int s = 0; s < sightings; ++s)
            if (row[s] >= 0 && cost[row[s]][s] < NO_MATCH)
                out.emplace_back(row[s], s);
    }
    return out;
}

template<typename Votes>
std::string most_voted(const Votes &votes)
{
    std::string best;
    int count = 0;
    for (const auto &[name, n] : votes)
        if (n > count) {
            best = name;
            count = n;
        }
    return best;
}

} // namespace

// One object being followed. Position is kept in the picture's own proportions (x times the
// aspect, y), so that a distance means the same across and down the picture.
struct ObjectTracker::Live
{
    Track track;
    cv::KalmanFilter filter{4, 2, 0, CV_64F};
    double filter_s = 0.0; // the time the filter's state is for
    double last_seen_s = 0.0;
    int misses = 0;
    int sightings = 0;
    bool seen_last = false;
    double height = 0.0; // smoothed, in picture heights
    std::vector<float> appearance;
    std::map<std::string, int> classes, upper, lower;

    // The filter's transition and process noise over `dt` seconds: a constant speed, changed by
    // accelerations of about `accel` heights per second squared.
    void set_motion(double dt, double accel)
    {
        filter.transitionMatrix.at<double>(0, 2) = dt;
        filter.transitionMatrix.at<double>(1, 3) = dt;
        const double q = accel * std::max(height, 1e-3);
        const double dt2 = dt * dt;
        cv::Mat &Q = filter.processNoiseCov;
        Q = cv::Mat::zeros(4, 4, CV_64F);
        Q.at<double>(0, 0) = Q.at<double>(1, 1) = q * q * dt2 * dt2 / 4.0;
        Q.at<double>(0, 2) = Q.at<double>(2, 0) = Q.at<double>(1, 3) = Q.at<double>(3, 1) =
            q * q * dt2 * dt / 2.0;
        Q.at<double>(2, 2) = Q.at<double>(3, 3) = q * q * dt2;
        // A box's centre jitters by about a tenth of its height from picture to picture.
        cv::setIdentity(filter.measurementNoiseCov,
                        cv::Scalar::all(std::pow(0.1 * std::max(height, 1e-3), 2)));
    }

    // Where the object is expected at `t`, and the spread of a sighting of it around there (the
    // filter's predicted covariance with the sighting's own jitter). The speed is carried for at
    // most `max_extrapolation_s`; the uncertainty grows for at most `max_hidden_s`.
    struct Expected
    {
        cv::Point2d at;
        cv::Matx22d inverse_spread;
        double radius = 0.0; // of the gate, for the cost's scale
    };
    Expected expected(double t, const TrackerSettings &s)
    {
        const double gap = t - filter_s;
        const double dt_mean = std::min(gap, s.max_extrapolation_s);
        const cv::Mat &x = filter.statePost;
        Expected e;
        e.at = {x.at<double>(0) + x.at<double>(2) * dt_mean,
                x.at<double>(1) + x.at<double>(3) * dt_mean};
        set_motion(std::min(gap, s.max_hidden_s), s.accel_heights_per_s2);
        const cv::Mat F = filter.transitionMatrix;
        const cv::Mat P = F * filter.errorCovPost * F.t() + filter.processNoiseCov;
        cv::Matx22d S(P.at<double>(0, 0), P.at<double>(0, 1), P.at<double>(1, 0),
                      P.at<double>(1, 1));
        S += cv::Matx22d(filter.measurementNoiseCov.at<double>(0, 0), 0, 0,
                         filter.measurementNoiseCov.at<double>(1, 1));
        e.inverse_spread = S.inv();
        e.radius = std::sqrt(std::max(S(0, 0), S(1, 1)));
        return e;
    }
};

ObjectTracker::ObjectTracker(TrackerSettings settings)
    : settings_(settings)
{
}

ObjectTracker::~ObjectTracker() = default;
ObjectTracker::ObjectTracker(ObjectTracker &&) noexcept = default;
ObjectTracker &ObjectTracker::operator=(ObjectTracker &&) noexcept = default;

void ObjectTracker::update(const ExaminedPicture &picture)
{
    if (!picture.detector_ran || picture.frame <= last_frame_)
        return;
    last_frame_ = picture.frame;
    aspect_ = picture.aspect > 0 ? picture.aspect : aspect_;
    const double t = picture.seconds;
    const auto centre = [&](const NormBox &b) {
        return cv::Point2d(b.centre_x() * aspect_, b.centre_y());
    };

    const int nt = static_cast<int>(live_.size());
    const int ns = static_cast<int>(picture.sightings.size());
    std::vector<std::vector<double>> cost(nt, std::vector<double>(ns, NO_MATCH));
    // A sighting is taken for a track only inside the ellipse where 95 % of its sightings would
    // fall (chi-square, two degrees of freedom), and never further than max_gate_heights.
    constexpr double GATE_CHI2 = 5.991;
    for (int i = 0; i < nt; ++i) {
        Live &l = *live_[i];
        const std::string track_class = most_voted(l.classes);
        const Live::Expected e = l.expected(t, settings_);
        const double furthest = settings_.max_gate_heights * std::max(l.height, 1e-3);
        for (int j = 0; j < ns; ++j) {
            const Sighting &s = picture.sightings[j];
            if (!same_object_class(track_class, s.class_name))
                continue;
            const double h = std::max<double>(s.box.height(), 1e-3);
            const double ratio = h / std::max(l.height, 1e-3);
            if (ratio > 2.0 || ratio < 0.5)
                continue;
            const cv::Vec2d off = centre(s.box) - e.at;
            const double d2 = off.dot(e.inverse_spread * off);
            if (d2 > GATE_CHI2 || cv::norm(off) > furthest)
                continue;
            cost[i][j] = std::sqrt(d2 / GATE_CHI2) + 0.5 * std::abs(std::log(ratio)) +
                         settings_.appearance_weight *
                             (1.0 - appearance_similarity(l.appearance, s.appearance)) +
                         (track_class == s.class_name ? 0.0 : 0.3);
        }
    }

    std::vector<char> taken(ns, 0);
    for (auto &l : live_)
        l->seen_last = false;
    for (const auto &[i, j] : least_cost_pairs(cost, nt, ns)) {
        Live &l = *live_[i];
        const Sighting &s = picture.sightings[j];
        taken[j] = 1;
        // The filter moves on by the time it may carry the speed, then takes the sighting.
        l.set_motion(std::min(t - l.filter_s, settings_.max_extrapolation_s),
                     settings_.accel_heights_per_s2);
        l.filter.predict();
        const cv::Point2d c = centre(s.box);
        l.filter.correct((cv::Mat_<double>(2, 1) << c.x, c.y));
        l.filter_s = t;
        l.last_seen_s = t;
        l.misses = 0;
        ++l.sightings;
        l.seen_last = true;
        l.height = 0.7 * l.height + 0.3 * s.box.height();
        if (s.appearance.size() == APPEARANCE_BINS) {
            if (l.appearance.size() != APPEARANCE_BINS)
                l.appearance = s.appearance;
            else
                for (std::size_t k = 0; k < APPEARANCE_BINS; ++k)
                    l.appearance[k] = 0.8f * l.appearance[k] + 0.2f * s.appearance[k];
        }
        ++l.classes[s.class_name];
        if (!s.upper_colour.empty())
            ++l.upper[s.upper_colour];
        if (!s.lower_colour.empty())
            ++l.lower[s.lower_colour];
        l.track.points.push_back({picture.frame, t, s.box, s.confidence});
    }

    // Tracks not found this time: ended once they have been missed long enough, or at once when
    // they were last seen at the picture's edge or would be beyond it by now (they left).
    for (auto &l : live_)
        if (!l->seen_last)
            ++l->misses;
    const auto gone = [&](Live &l) {
        const NormBox &b = l.track.points.back().box;
        if (b.left < EDGE || b.right > 1.0f - EDGE || b.bottom > 1.0f - EDGE)
            return true;
        const cv::Point2d at = l.expected(t, settings_).at;
        return at.x < 0 || at.x > aspect_ || at.y < 0 || at.y > 1.0;
    };
    for (auto it = live_.begin(); it != live_.end();) {
        Live &l = **it;
        if (!l.seen_last && (gone(l) || (l.misses >= settings_.max_misses &&
                                         t - l.last_seen_s >= settings_.max_hidden_s))) {
            ended_.push_back(std::move(*it));
            it = live_.erase(it);
        } else {
            ++it;
        }
    }

    // Sightings nobody claimed start tracks of their own.
    for (int j = 0; j < ns; ++j) {
        if (taken[j])
            continue;
        const Sighting &s = picture.sightings[j];
        auto l = std::make_unique<Live>();
        l->track.id = new_uuid();
        const cv::Point2d c = centre(s.box);
        cv::KalmanFilter &f = l->filter;
        f.transitionMatrix = cv::Mat::eye(4, 4, CV_64F);
        f.measurementMatrix = cv::Mat::zeros(2, 4, CV_64F);
        f.measurementMatrix.at<double>(0, 0) = f.measurementMatrix.at<double>(1, 1) = 1.0;
        const double h = std::max<double>(s.box.height(), 1e-3);
        // Where it is: to the box's jitter; how fast it goes: not known yet, about a walker's
        // pace either way.
        f.errorCovPost = cv::Mat::zeros(4, 4, CV_64F);
        f.errorCovPost.at<double>(0, 0) = f.errorCovPost.at<double>(1, 1) = std::pow(0.1 * h, 2);
        f.errorCovPost.at<double>(2, 2) = f.errorCovPost.at<double>(3, 3) =
            std::pow(settings_.speed_heights_per_s * h, 2);
        f.statePost = (cv::Mat_<double>(4, 1) << c.x, c.y, 0.0, 0.0);
        l->filter_s = t;
        l->last_seen_s = t;
        l->sightings = 1;
        l->seen_last = true;
        l->height = h;
        l->appearance = s.appearance;
        ++l->classes[s.class_name];
        if (!s.upper_colour.empty())
            ++l->upper[s.upper_colour];
        if (!s.lower_colour.empty())
            ++l->lower[s.lower_colour];
        l->track.points.push_back({picture.frame, t, s.box, s.confidence});
        live_.push_back(std::move(l));
    }
}

std::vector<FollowedObject> ObjectTracker::followed() const
{
    std::vector<FollowedObject> out;
    for (const auto &l : live_)
        if (l->seen_last && l->sightings >= settings_.min_sightings)
            out.push_back({l->track.id, most_voted(l->classes), l->track.points.back().box});
    return out;
}

std::vector<Track> ObjectTracker::finish(const std::vector<Polygon> &areas)
{
    for (auto &l : live_)
        ended_.push_back(std::move(l));
    live_.clear();
    std::vector<Track> out;
    for (auto &l : ended_) {
        if (l->sightings < settings_.min_sightings)
            continue;
        Track t = std::move(l->track);
        t.class_name = most_voted(l->classes);
        t.visits = area_visits(t.points, areas);
        t.direction = travel_direction(t.points, aspect_);
        if (t.class_name == "person") {
            t.upper_colour = most_voted(l->upper);
            t.lower_colour = most_voted(l->lower);
        }
        out.push_back(std::move(t));
    }
    ended_.clear();
    std::stable_sort(out.begin(), out.end(), [](const Track &a, const Track &b) {
        return a.first_frame() < b.first_frame();
    });
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i].number = static_cast<int>(i) + 1;
    return out;
}

std::vector<AreaVisit> area_visits(const std::vector<TrackPoint> &points,
                                   const std::vector<Polygon> &areas)
{
    std::vector<AreaVisit> out;
    for (const auto &area : areas) {
        if (area.points.size() < 3)
            continue;
        std::vector<cv::Point2f> outline;
        for (const auto &p : area.points)
            outline.emplace_back(static_cast<float>(p[0]), static_cast<float>(p[1]));
        std::optional<AreaVisit> stay;
        double last_inside_s = 0.0;
        for (const auto &p : points) {
            const auto foot = p.box.foot();
            const bool inside =
                cv::pointPolygonTest(
                    outline, cv::Point2f(static_cast<float>(foot[0]), static_cast<float>(foot[1])),
                    false) >= 0;
            if (inside && !stay) {
                stay.emplace();
                stay->area_id = area.id;
                stay->area_name = area.name;
                stay->entered_frame = p.frame;
                stay->entered_s = p.seconds;
            } else if (!inside && stay) {
                stay->left_frame = p.frame;
                stay->left_s = p.seconds;
                stay->dwell_s = p.seconds - stay->entered_s;
                out.push_back(std::move(*stay));
                stay.reset();
            }
            if (inside)
                last_inside_s = p.seconds;
        }
        if (stay) {
            stay->dwell_s = last_inside_s - stay->entered_s;
            out.push_back(std::move(*stay));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const AreaVisit &a, const AreaVisit &b) {
        return a.entered_frame < b.entered_frame;
    });
    return out;
}

std::string travel_direction(const std::vector<TrackPoint> &points, double aspect)
{
    if (points.size() < 2)
        return track_direction::STATIONARY;
    const auto first = points.front().box.foot();
    const auto last = points.back().box.foot();
    const double dx = (last[0] - first[0]) * aspect;
    const double dy = last[1] - first[1];
    std::vector<double> heights;
    for (const auto &p : points)
        heights.push_back(p.box.height());
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    const double height = heights[heights.size() / 2];
    const double moved = std::max(std::abs(dx), std::abs(dy));
    if (moved < 0.5 * height && moved < 0.05)
        return track_direction::STATIONARY;
    if (std::abs(dx) >= std::abs(dy))
        return dx > 0 ? track_direction::LEFT_TO_RIGHT : track_direction::RIGHT_TO_LEFT;
    return dy > 0 ? track_direction::TOP_TO_BOTTOM : track_direction::BOTTOM_TO_TOP;
}

} // namespace casemire
