export interface ScreenFrame {
  monitor: string;
  width: number;
  height: number;
  pixels: Uint8ClampedArray<ArrayBuffer>;
}

const utf8 = new TextDecoder('utf-8');

/** One picture message: u8 n, n bytes of monitor id, u32 LE width, u32 LE height, RGBA pixels. */
export function parseFrame(msg: ArrayBuffer | ArrayBufferView): ScreenFrame | null {
  const buf = msg instanceof ArrayBuffer ? msg : msg.buffer;
  const base = msg instanceof ArrayBuffer ? 0 : msg.byteOffset;
  const len = msg.byteLength;
  if (!(buf instanceof ArrayBuffer) || len < 9) return null;
  const bytes = new Uint8Array(buf, base, len);
  const n = bytes[0];
  if (len < 1 + n + 8) return null;
  const view = new DataView(buf, base, len);
  const width = view.getUint32(1 + n, true);
  const height = view.getUint32(5 + n, true);
  if (width === 0 || height === 0) return null;
  const need = width * height * 4;
  if (len - (9 + n) < need) return null;
  return {
    monitor: utf8.decode(bytes.subarray(1, 1 + n)),
    width,
    height,
    pixels: new Uint8ClampedArray(buf, base + 9 + n, need),
  };
}

// Painted straight from the message: the ImageData is a view of its pixels, so putImageData is the
// one copy on the page.
export function paintFrame(canvas: HTMLCanvasElement, f: ScreenFrame): void {
  if (canvas.width !== f.width || canvas.height !== f.height) {
    canvas.width = f.width;
    canvas.height = f.height;
  }
  const ctx = canvas.getContext('2d', { alpha: false });
  if (!ctx) return;
  ctx.putImageData(new ImageData(f.pixels, f.width, f.height), 0, 0);
}
