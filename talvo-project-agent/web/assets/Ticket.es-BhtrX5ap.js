// The ticket icon the three views put before their titles: a ticket with notched sides and a
// dashed tear line, drawn as inline SVG that follows the text colour.

const SVG_NS = "http://www.w3.org/2000/svg";

// The outline: a square-cornered ticket, 18 by 12, with a half-circle notch cut into the
// middle of each short side.
const TICKET_OUTLINE = "M3 6h18v4a2 2 0 0 0 0 4v4H3v-4a2 2 0 0 0 0-4Z";
// The tear line between the body and the stub, drawn dashed.
const TEAR_LINE = { x1: 15, y1: 7, x2: 15, y2: 17, "stroke-dasharray": "2 2" };

function svgElement(tag, attributes) {
  const element = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, String(value));
  return element;
}

// A new icon element; `size` in CSS pixels (24 by default), `label` for assistive technology
// (the icon is decorative when there is none).
export function Ticket({ size = 24, label = "", className = "icon" } = {}) {
  const svg = svgElement("svg", {
    xmlns: SVG_NS,
    width: size,
    height: size,
    viewBox: "0 0 24 24",
    fill: "none",
    stroke: "currentColor",
    "stroke-width": 2,
    "stroke-linecap": "round",
    "stroke-linejoin": "round",
    class: className,
  });
  if (label) {
    svg.setAttribute("role", "img");
    svg.setAttribute("aria-label", label);
    const title = svgElement("title", {});
    title.textContent = label;
    svg.append(title);
  } else {
    svg.setAttribute("aria-hidden", "true");
  }
  svg.append(svgElement("path", { d: TICKET_OUTLINE }));
  svg.append(svgElement("line", TEAR_LINE));
  return svg;
}

// A heading with the icon before its text.
export function titledWithTicket(tag, text, attributes = {}) {
  const heading = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) heading.setAttribute(name, String(value));
  heading.classList.add("with-icon");
  heading.append(Ticket({ size: 22 }), document.createTextNode(text));
  return heading;
}

export default Ticket;
