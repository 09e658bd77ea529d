// Compiled by tsc --noEmit in the test stage: the declarations describe the
// documented use, and reject a misspelt view kind.
import { load, TarvelinError, type Frame, type View, type Volume } from '../tarvelin.js';

async function main(): Promise<void> {
  const tv = await load({ level: 'auto' });
  const level: 'simd128' | 'scalar' = tv.level;
  const threaded = await load({ level: 'simd128-threads', threads: 2 });
  threaded.setThreads(1);
  const n: number = threaded.threads + threaded.maxThreads;
  const build: 'simd128-threads' | 'simd128' | 'scalar' = threaded.build;
  console.log(n, build);
  // @ts-expect-error: not a build
  void load({ level: 'avx2' });
  const vol: Volume = tv.createVolume(new Int16Array(8 * 8 * 4), { size: [8, 8, 4], spacing: [1, 1, 2] });
  const views: View[] = [
    { kind: 'sagittal', position: 3 },
    { kind: 'tilted', normal: [1, 0, 1], fill: -1000 },
    { kind: 'curved', curve: [[1, 1], [5, 6]] },
    { kind: 'coronal', frame: 'ras', at: [0, 0, 3], slabThickness: 2, slabMode: 'mean' },
  ];
  for (const v of views) {
    const f: Frame = vol.render(v, { into: new Int16Array(1024), geometry: true });
    const origin: number[] | undefined = f.geometry?.origin;
    const grey: Uint8Array = tv.applyWindow(f, 'soft');
    const img: ImageData = vol.renderImage(v, { width: 400, level: 40 });
    console.log(level, origin, f.width, f.pixels.length, grey.length, img.data.length);
  }
  // @ts-expect-error: not a view kind
  vol.render({ kind: 'diagonal' });
  try {
    vol.free();
  } catch (e) {
    if (e instanceof TarvelinError) console.log(e.message);
  }
}
void main();
