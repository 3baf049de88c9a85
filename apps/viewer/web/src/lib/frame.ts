export interface ScreenFrame {
  monitor: string;
  width: number;
  height: number;
  pixels: Uint8ClampedArray;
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

// One ImageData per surface, reused while the size stays: allocating per picture costs page faults.
const images = new WeakMap<HTMLCanvasElement, ImageData>();

export function paintFrame(canvas: HTMLCanvasElement, f: ScreenFrame): void {
  if (canvas.width !== f.width || canvas.height !== f.height) {
    canvas.width = f.width;
    canvas.height = f.height;
    images.delete(canvas);
  }
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  let img = images.get(canvas);
  if (!img || img.width !== f.width || img.height !== f.height) {
    img = ctx.createImageData(f.width, f.height);
    images.set(canvas, img);
  }
  img.data.set(f.pixels);
  ctx.putImageData(img, 0, 0);
}
