// Reading the text of a region of a frame through the cloud's chat-completions endpoint. The
// endpoint's base address is the setting `cloudApiUrl`; the user's token is the bearer.
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export const MIN_REGION_PX = 10;

// The drawn rectangle (page pixels relative to the viewer) in the picture's own pixels.
export function regionToPixels(r: Rect, rendered: { left: number; top: number; width: number; height: number },
  natural: { w: number; h: number }): Rect {
  const sx = natural.w / rendered.width;
  const sy = natural.h / rendered.height;
  return {
    x: Math.round((r.x - rendered.left) * sx),
    y: Math.round((r.y - rendered.top) * sy),
    w: Math.round(r.w * sx),
    h: Math.round(r.h * sy),
  };
}

export const OCR_PROMPT =
  "Extract all text from this image. Return ONLY the extracted text, preserving the original formatting and line breaks. Do not add any commentary.";

export function ocrRequestBody(jpegBase64: string) {
  return {
    model: "MiniMax-M2.1",
    max_tokens: 4096,
    messages: [{
      role: "user",
      content: [
        { type: "image_url", image_url: { url: `data:image/jpeg;base64,${jpegBase64}` } },
        { type: "text", text: OCR_PROMPT },
      ],
    }],
  };
}

// Posts the region and answers its text (trimmed; empty when none was found).
export async function readRegionText(baseUrl: string, token: string, jpegBase64: string, fetchFn: typeof fetch = fetch): Promise<string> {
  if (!/^https?:\/\//.test(baseUrl)) throw new Error("no cloud address configured");
  const res = await fetchFn(`${baseUrl.replace(/\/$/, "")}/v1/chat/completions`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    body: JSON.stringify(ocrRequestBody(jpegBase64)),
  });
  if (!res.ok) throw new Error(`API error ${res.status}: ${await res.text()}`);
  const body = (await res.json()) as { choices?: { message?: { content?: string } }[] };
  return (body.choices?.[0]?.message?.content ?? "").trim();
}

// The toast's description: the text cut to 120 characters.
export function ocrToastText(text: string): string {
  return text.length > 120 ? `${text.slice(0, 120)}...` : text;
}
