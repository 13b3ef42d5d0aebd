#include "kestrove_cli/termkit/layout.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "kestrove_cli/termkit/text_layout.hpp"

namespace kestrove::termkit {

namespace {

using Unit = Size::Unit;

// What a measuring pass pretends the height is: no limit.
constexpr int UNBOUNDED = INT_MAX / 8;

Edges frame_of(const LayoutProps& p) {
  Edges e = p.padding;
  if (p.border.any()) {
    e.top += p.border.top ? 1 : 0;
    e.right += p.border.right ? 1 : 0;
    e.bottom += p.border.bottom ? 1 : 0;
    e.left += p.border.left ? 1 : 0;
  }
  return e;
}

int percent_of(double p, int avail) { return static_cast<int>(std::floor(avail * p / 100.0)); }

int clamp_size(int v, const Size& mn, const Size& mx, int avail) {
  if (mx.unit == Unit::cells) v = std::min(v, static_cast<int>(mx.value));
  else if (mx.unit == Unit::percent && avail > 0 && avail < UNBOUNDED) v = std::min(v, percent_of(mx.value, avail));
  if (mn.unit == Unit::cells) v = std::max(v, static_cast<int>(mn.value));
  else if (mn.unit == Unit::percent && avail > 0 && avail < UNBOUNDED) v = std::max(v, percent_of(mn.value, avail));
  return std::max(v, 0);
}

struct Slot {
  Widget* w;
  Rect box;
};

// The width of a child flowing vertically (or docked top or bottom) with
// avail cells across.
int cross_width(Widget& c, int avail, int parent_w) {
  const auto& p = c.props();
  int v;
  switch (p.width.unit) {
    case Unit::cells: v = static_cast<int>(p.width.value); break;
    case Unit::percent: v = percent_of(p.width.value, parent_w); break;
    case Unit::fraction: v = avail; break;
    default: v = std::min(LayoutEngine::natural_width(c, avail), avail); break;
  }
  return clamp_size(v, p.min_width, p.max_width, parent_w);
}

// The height of a child whose height is not a fraction to share.
int fixed_height(Widget& c, int width, int parent_h) {
  const auto& p = c.props();
  switch (p.height.unit) {
    case Unit::cells: return clamp_size(static_cast<int>(p.height.value), p.min_height, p.max_height, parent_h);
    case Unit::percent:
      return clamp_size(parent_h >= UNBOUNDED ? 0 : percent_of(p.height.value, parent_h), p.min_height, p.max_height,
                        parent_h);
    default: return LayoutEngine::natural_height(c, width, parent_h);
  }
}

int fixed_width(Widget& c, int parent_w) {
  const auto& p = c.props();
  switch (p.width.unit) {
    case Unit::cells: return clamp_size(static_cast<int>(p.width.value), p.min_width, p.max_width, parent_w);
    case Unit::percent: return clamp_size(percent_of(p.width.value, parent_w), p.min_width, p.max_width, parent_w);
    default: return LayoutEngine::natural_width(c, parent_w);
  }
}

// Splits total among weights so that the parts add up to total exactly.
std::vector<int> share(int total, const std::vector<double>& weights) {
  std::vector<int> out(weights.size(), 0);
  double sum = 0;
  for (double w : weights) sum += std::max(w, 0.0);
  if (sum <= 0 || total <= 0) return out;
  double acc = 0;
  int given = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    acc += std::max(weights[i], 0.0);
    int upto = static_cast<int>(std::floor(total * acc / sum + 1e-9));
    out[i] = upto - given;
    given = upto;
  }
  return out;
}

// Computes the boxes of w's shown children inside area (w's content box).
// Answers the height the children take (docks and flow, the tallest
// layer). When measuring, shared fractions of height count as automatic.
int arrange(Widget& w, const Rect& area, std::vector<Slot>* out, bool measuring) {
  std::vector<int> layers;
  for (const auto& c : w.children())
    if (c->visible()) layers.push_back(c->props().layer);
  std::sort(layers.begin(), layers.end());
  layers.erase(std::unique(layers.begin(), layers.end()), layers.end());

  const Axis axis = w.props().axis;
  int tallest = 0;
  for (int layer : layers) {
    Rect r = area;
    int docked_v = 0;
    std::vector<Widget*> flow;
    for (const auto& cp : w.children()) {
      Widget& c = *cp;
      if (!c.visible() || c.props().layer != layer) continue;
      const auto& p = c.props();
      const Edges& m = p.margin;
      switch (p.dock) {
        case Dock::none: flow.push_back(&c); continue;
        case Dock::top:
        case Dock::bottom: {
          const int cw = cross_width(c, std::max(0, r.w - m.left - m.right), area.w);
          int ch = fixed_height(c, cw, measuring ? UNBOUNDED : area.h);
          if (!measuring) ch = std::min(ch, std::max(0, r.h - m.top - m.bottom));
          const int y = p.dock == Dock::top ? r.y + m.top : r.bottom() - m.bottom - ch;
          if (out) out->push_back({&c, {r.x + m.left, y, cw, ch}});
          const int used = ch + m.top + m.bottom;
          if (p.dock == Dock::top) r.y += used;
          r.h = std::max(0, r.h - used);
          docked_v += used;
          break;
        }
        case Dock::left:
        case Dock::right: {
          int cw = p.width.unit == Unit::fraction ? LayoutEngine::natural_width(c, r.w) : fixed_width(c, area.w);
          cw = std::min(cw, std::max(0, r.w - m.left - m.right));
          int ch;
          if (p.height.unit == Unit::fraction && !measuring) ch = std::max(0, r.h - m.top - m.bottom);
          else ch = fixed_height(c, cw, measuring ? UNBOUNDED : area.h);
          const int x = p.dock == Dock::left ? r.x + m.left : r.right() - m.right - cw;
          if (out) out->push_back({&c, {x, r.y + m.top, cw, ch}});
          const int used = cw + m.left + m.right;
          if (p.dock == Dock::left) r.x += used;
          r.w = std::max(0, r.w - used);
          docked_v = std::max(docked_v, ch + m.top + m.bottom);
          break;
        }
      }
    }

    int flow_v = 0;
    if (axis == Axis::vertical) {
      std::vector<int> widths(flow.size()), heights(flow.size());
      std::vector<double> weights;
      std::vector<std::size_t> shared;
      int fixed_total = 0;
      for (std::size_t i = 0; i < flow.size(); ++i) {
        Widget& c = *flow[i];
        const auto& p = c.props();
        const Edges& m = p.margin;
        widths[i] = cross_width(c, std::max(0, r.w - m.left - m.right), area.w);
        fixed_total += m.top + m.bottom;
        if (p.height.unit == Unit::fraction && !measuring) {
          weights.push_back(p.height.value);
          shared.push_back(i);
        } else {
          heights[i] = fixed_height(c, widths[i], measuring ? UNBOUNDED : r.h);
          fixed_total += heights[i];
        }
      }
      auto parts = share(std::max(0, r.h - fixed_total), weights);
      for (std::size_t k = 0; k < shared.size(); ++k) {
        const auto& p = flow[shared[k]]->props();
        heights[shared[k]] = clamp_size(parts[k], p.min_height, p.max_height, r.h);
      }
      int used = 0;
      for (std::size_t i = 0; i < flow.size(); ++i)
        used += heights[i] + flow[i]->props().margin.top + flow[i]->props().margin.bottom;
      int y = r.y;
      if (!measuring && used < r.h) {
        if (w.props().align_v == AlignV::middle) y += (r.h - used) / 2;
        else if (w.props().align_v == AlignV::bottom) y += r.h - used;
      }
      for (std::size_t i = 0; i < flow.size(); ++i) {
        const Edges& m = flow[i]->props().margin;
        const int extra = r.w - widths[i] - m.left - m.right;
        int x = r.x + m.left;
        if (extra > 0) {
          if (w.props().align_h == AlignH::center) x += extra / 2;
          else if (w.props().align_h == AlignH::right) x += extra;
        }
        if (out) out->push_back({flow[i], {x, y + m.top, widths[i], heights[i]}});
        y += m.top + heights[i] + m.bottom;
      }
      flow_v = used;
    } else {
      std::vector<int> widths(flow.size()), heights(flow.size());
      std::vector<double> weights;
      std::vector<std::size_t> shared;
      int fixed_total = 0;
      for (std::size_t i = 0; i < flow.size(); ++i) {
        Widget& c = *flow[i];
        const auto& p = c.props();
        fixed_total += p.margin.left + p.margin.right;
        if (p.width.unit == Unit::fraction) {
          weights.push_back(p.width.value);
          shared.push_back(i);
        } else {
          widths[i] = std::min(fixed_width(c, r.w), std::max(0, r.w));
          fixed_total += widths[i];
        }
      }
      auto parts = share(std::max(0, r.w - fixed_total), weights);
      for (std::size_t k = 0; k < shared.size(); ++k) {
        const auto& p = flow[shared[k]]->props();
        widths[shared[k]] = clamp_size(parts[k], p.min_width, p.max_width, r.w);
      }
      int used = 0;
      for (std::size_t i = 0; i < flow.size(); ++i) {
        Widget& c = *flow[i];
        const auto& p = c.props();
        used += widths[i] + p.margin.left + p.margin.right;
        if (p.height.unit == Unit::fraction && !measuring) heights[i] = std::max(0, r.h - p.margin.top - p.margin.bottom);
        else heights[i] = fixed_height(c, widths[i], measuring ? UNBOUNDED : r.h);
        if (!measuring) heights[i] = std::min(heights[i], std::max(0, r.h - p.margin.top - p.margin.bottom));
        flow_v = std::max(flow_v, heights[i] + p.margin.top + p.margin.bottom);
      }
      int x = r.x;
      if (used < r.w) {
        if (w.props().align_h == AlignH::center) x += (r.w - used) / 2;
        else if (w.props().align_h == AlignH::right) x += r.w - used;
      }
      for (std::size_t i = 0; i < flow.size(); ++i) {
        const Edges& m = flow[i]->props().margin;
        const int extra = r.h - heights[i] - m.top - m.bottom;
        int y = r.y + m.top;
        if (extra > 0 && !measuring) {
          if (w.props().align_v == AlignV::middle) y += extra / 2;
          else if (w.props().align_v == AlignV::bottom) y += extra;
        }
        if (out) out->push_back({flow[i], {x + m.left, y, widths[i], heights[i]}});
        x += m.left + widths[i] + m.right;
      }
    }
    tallest = std::max(tallest, docked_v + flow_v);
  }
  return tallest;
}

}  // namespace

int LayoutEngine::natural_height(Widget& w, int width, int avail) {
  const auto& p = w.props();
  const Edges f = frame_of(p);
  int h;
  switch (p.height.unit) {
    case Unit::cells: h = static_cast<int>(p.height.value); break;
    case Unit::percent: h = avail >= UNBOUNDED ? 0 : percent_of(p.height.value, avail); break;
    default: h = w.content_height(std::max(0, width - f.left - f.right)) + f.top + f.bottom; break;
  }
  return clamp_size(h, p.min_height, p.max_height, avail);
}

int LayoutEngine::natural_width(Widget& w, int avail) {
  const auto& p = w.props();
  const Edges f = frame_of(p);
  int v;
  if (p.width.unit == Unit::cells) v = static_cast<int>(p.width.value);
  else if (p.width.unit == Unit::percent && avail > 0) v = percent_of(p.width.value, avail);
  else v = w.content_width() + f.left + f.right;
  return clamp_size(v, p.min_width, p.max_width, avail);
}

int LayoutEngine::children_height(Widget& w, int width) {
  return arrange(w, Rect{0, 0, std::max(0, width), UNBOUNDED}, nullptr, true);
}

int LayoutEngine::children_width(Widget& w) {
  int sum = 0, widest = 0;
  for (const auto& c : w.children()) {
    if (!c->visible()) continue;
    const auto& m = c->props().margin;
    const int cw = natural_width(*c, 0) + m.left + m.right;
    sum += cw;
    widest = std::max(widest, cw);
  }
  return w.props().axis == Axis::horizontal ? sum : widest;
}

void LayoutEngine::place(Widget& w, const Rect& r) {
  const bool resized = !(w.region_ == r);
  w.region_ = r;
  const Edges f = frame_of(w.props());
  w.content_ = r.shrink(f.top, f.right, f.bottom, f.left);
  if (resized) w.on_resize();
  std::vector<Slot> slots;
  arrange(w, w.children_area(w.content_), &slots, false);
  for (const Slot& s : slots) place(*s.w, s.box);
}

void LayoutEngine::draw(Widget& w, Screen& screen, const Rect& clip, const Style& inherited, const Theme& theme,
                        const Widget* focused) {
  if (!w.visible_) return;
  const LayoutProps& p = w.props();
  w.base_style_ = StyledText::merge(inherited, p.style);
  const Rect vis = w.region_.intersect(clip);
  if (vis.empty()) return;
  Canvas rc(screen, w.region_.x, w.region_.y, vis);
  if (p.style.bg.kind != Color::Kind::none) rc.fill_all(w.base_style_);
  if (p.border.any()) {
    Style bs;
    bs.bg = w.base_style_.bg;
    const bool focus = focused == &w && p.border.focus_color.kind != Color::Kind::none;
    bs.fg = focus ? p.border.focus_color
                  : (p.border.color.kind != Color::Kind::none ? p.border.color : theme.primary);
    draw_border(rc, {0, 0, w.region_.w, w.region_.h}, p.border, bs);
  }
  const Rect cvis = w.content_.intersect(clip);
  Canvas cc(screen, w.content_.x, w.content_.y, cvis);
  if (!cvis.empty()) w.render(cc);
  std::vector<Widget*> order;
  for (const auto& c : w.children()) order.push_back(c.get());
  std::stable_sort(order.begin(), order.end(),
                   [](Widget* a, Widget* b) { return a->props().layer < b->props().layer; });
  for (Widget* c : order) draw(*c, screen, cvis, w.base_style_, theme, focused);
}

Widget* LayoutEngine::hit(Widget& w, int x, int y) {
  if (!w.visible_ || !w.region_.contains(x, y)) return nullptr;
  if (w.content_.contains(x, y)) {
    std::vector<Widget*> order;
    for (const auto& c : w.children()) order.push_back(c.get());
    std::stable_sort(order.begin(), order.end(),
                     [](Widget* a, Widget* b) { return a->props().layer < b->props().layer; });
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      if (Widget* found = hit(**it, x, y)) return found;
  }
  return &w;
}

void draw_border(Canvas& canvas, const Rect& r, const Border& b, const Style& style) {
  if (!b.any() || r.w <= 0 || r.h <= 0) return;
  // corners: top-left, top-right, bottom-left, bottom-right; then edges.
  const char* tl = "╭";
  const char* tr = "╮";
  const char* bl = "╰";
  const char* br = "╯";
  const char* hz = "─";
  const char* vt = "│";
  const char* hz_bottom = nullptr;
  switch (b.kind) {
    case BorderKind::solid: tl = "┌", tr = "┐", bl = "└", br = "┘"; break;
    case BorderKind::heavy: tl = "┏", tr = "┓", bl = "┗", br = "┛", hz = "━", vt = "┃"; break;
    case BorderKind::double_line: tl = "╔", tr = "╗", bl = "╚", br = "╝", hz = "═", vt = "║"; break;
    case BorderKind::thick: tl = "▛", tr = "▜", bl = "▙", br = "▟", hz = "▀", vt = "▌", hz_bottom = "▄"; break;
    default: break;
  }
  const char* vt_right = b.kind == BorderKind::thick ? "▐" : vt;
  if (!hz_bottom) hz_bottom = hz;
  auto hline = [&](int y, const char* left, const char* mid, const char* right, bool has_left, bool has_right) {
    std::string line;
    for (int x = 0; x < r.w; ++x) {
      if (x == 0 && has_left) line += left;
      else if (x == r.w - 1 && has_right) line += right;
      else line += mid;
    }
    canvas.put_text(r.x, y, line, style);
  };
  if (b.top) hline(r.y, tl, hz, tr, b.left, b.right);
  if (b.bottom && (r.h > 1 || !b.top)) hline(r.bottom() - 1, bl, hz_bottom, br, b.left, b.right);
  const int y0 = r.y + (b.top ? 1 : 0), y1 = r.bottom() - (b.bottom ? 1 : 0);
  for (int y = y0; y < y1; ++y) {
    if (b.left) canvas.put_text(r.x, y, vt, style);
    if (b.right && r.w > 1) canvas.put_text(r.right() - 1, y, vt_right, style);
  }
  if (b.top && !b.title.empty() && r.w > 4) {
    Style ts = StyledText::merge(style, b.title_style);
    canvas.put_text(r.x + 1, r.y, " " + truncate(b.title, r.w - 4) + " ", ts);
  }
}

}  // namespace kestrove::termkit
