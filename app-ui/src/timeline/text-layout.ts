// Layout of the selectable text layer: OCR positions (fractions of the picture) grouped into
// lines and cut into segments, each drawn as one absolutely placed run of transparent text
// over the picture, so that selecting it copies the words in reading order.
export interface TextPosition {
  text: string;
  confidence?: number;
  bounds: { left: number; top: number; width: number; height: number };
}

export interface Block {
  text: string;
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Segment {
  blocks: Block[];
  left: number;
  right: number;
  top: number;
  height: number;
}

export function layoutSegments(positions: TextPosition[], width: number, height: number): Segment[] {
  const blocks: Block[] = positions
    .filter((p) => p.text.trim() !== "")
    .map((p) => ({ text: p.text, left: p.bounds.left * width, top: p.bounds.top * height, width: p.bounds.width * width,
      height: p.bounds.height * height }))
    .filter((b) => b.width > 0 && b.height > 0)
    .sort((a, b) => a.top - b.top);
  if (blocks.length === 0) return [];
  const tolerance = Math.max(0.5 * Math.min(...blocks.map((b) => b.height)), 4);
  const lines: Block[][] = [];
  for (const b of blocks) {
    const line = lines[lines.length - 1];
    if (line && Math.abs(b.top - line[0].top) < tolerance) line.push(b);
    else lines.push([b]);
  }
  const segments: Segment[] = [];
  for (const line of lines) {
    line.sort((a, b) => a.left - b.left);
    let cur: Block[] = [];
    const close = () => {
      if (!cur.length) return;
      const last = cur[cur.length - 1];
      segments.push({ blocks: cur, left: cur[0].left, right: last.left + last.width,
        top: cur.reduce((s, b) => s + b.top, 0) / cur.length, height: Math.max(...cur.map((b) => b.height)) });
      cur = [];
    };
    for (const b of line) {
      const prev = cur[cur.length - 1];
      if (prev && b.left - (prev.left + prev.width) > 0.04 * width) close();
      cur.push(b);
    }
    close();
  }
  return segments.sort((a, b) => a.top - b.top);
}

// Text copied out of the layer: runs of three or more line breaks become two, then trimmed.
export function normaliseCopiedText(text: string): string {
  return text.replace(/\n{3,}/g, "\n\n").trim();
}
