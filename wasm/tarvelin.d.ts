// Types of tarvelin.js, the WebAssembly build of Tarvelin.

/** The kernel level a loaded module runs. */
export type Level = 'simd128' | 'scalar';
export const LEVELS: readonly Level[];

export type ViewKind =
  | 'axial' | 'sagittal' | 'coronal' | 'oblique' | 'tilted'
  | 'curved' | 'curved-sagittal' | 'curved-coronal';
export const VIEW_KINDS: readonly ViewKind[];

export type SlabMode = 'mip' | 'minip' | 'mean';
export const SLAB_MODES: readonly SlabMode[];

/** Every error of the module: one line for the user. */
export class TarvelinError extends Error {
  name: 'TarvelinError';
}

/** Whether this WebAssembly engine runs SIMD128. */
export function simd128Supported(): boolean;
/** Whether this page can run the threaded build (a cross-origin isolated browser page with SIMD128). */
export function threadsSupported(): boolean;
/** The threads a threaded render takes by default: min(4, navigator.hardwareConcurrency). */
export function defaultThreads(): number;

/** A build load() can take: a kernel level, or SIMD128 with threads (Web Workers over shared memory). */
export type Build = 'simd128-threads' | Level;
export const BUILDS: readonly Build[];

export interface LoadOptions {
  /** 'auto' (default): SIMD128 with threads where threadsSupported(), else SIMD128 where the engine has it, else scalar. */
  level?: Build | 'auto';
  /** Where tarvelin-simd128.{js,wasm}, tarvelin-scalar.{js,wasm} and tarvelin-simd128-threads.{js,wasm,worker.js} are; default beside tarvelin.js. */
  baseUrl?: string | URL;
  /** The threaded build: the most threads a render may take (1 to 64, this one included); default defaultThreads(). */
  threads?: number;
}
export function load(options?: LoadOptions): Promise<Tarvelin>;

export type Vec3 = readonly [number, number, number];

export interface Geometry {
  /** Columns, rows, slices. */
  size: Vec3;
  /** mm between voxel centres along x, y and the stack. */
  spacing: Vec3;
  /** Patient position of voxel (0, 0, 0), mm; default [0, 0, 0]. */
  origin?: Vec3;
  /** Direction cosines, row-major (direction[3 * r + c]: component r of axis c); default identity. */
  direction?: readonly number[];
  /** Uneven stacks: mm of every slice from slice 0, strictly increasing. */
  slicePositions?: readonly number[];
}

/**
 * One view, as the toolkit's ViewRequest: positions in mm from the centre of
 * voxel (0, 0, 0) along the volume's axes, angles in degrees. Unset fields
 * take the toolkit's defaults (the tarvelin command's).
 */
export interface View {
  kind?: ViewKind;
  /** Slice z (axial, tilted), x (sagittal), y (coronal). */
  position?: number;
  centerX?: number;
  centerY?: number;
  /** Degrees from +x towards +y; oblique 45, tilted 0. */
  angle?: number;
  /** Degrees from axial (tilted); default 30. */
  tilt?: number;
  /** Tilted: the plane's normal instead of angle and tilt. */
  normal?: Vec3;
  /** Curved kinds: points in mm ((x, y), (y, z) or (x, z)); empty: the default curve. */
  curve?: ReadonlyArray<readonly [number, number]>;
  /** Axial: output pixels per voxel; default 1. */
  zoom?: number;
  /** Axial, tilted: output size; 0 or unset: the default extent. */
  width?: number;
  height?: number;
  mirrorX?: boolean;
  mirrorY?: boolean;
  /** HU outside the slice (axial, tilted); default -1000. */
  fill?: number;
  /** Axial without a fill: the view must stay inside the slice. */
  unbounded?: boolean;
  /** mm; 0: one plane. */
  slabThickness?: number;
  slabMode?: SlabMode;
  /** Default curves follow the phantom's tubes. */
  phantom?: boolean;
  /** Check every export call's extents first (default true). */
  checked?: boolean;
  /** The frame of position, centre, normal, curve and at; default 'voxel-mm' (the planners' own). */
  frame?: CoordinateFrame;
  /** A point the view passes through, in `frame`. */
  at?: Vec3;
}

export type CoordinateFrame = 'lps' | 'ras' | 'voxel-mm';
export const FRAMES: readonly CoordinateFrame[];

/** Where a rendered view lies in the patient (LPS, mm), as the toolkit's GeometryJson. */
export interface ViewGeometry {
  view: ViewKind;
  frame: 'LPS';
  width: number;
  height: number;
  pixel_spacing: [number, number];
  /** Centre of pixel (0, 0). */
  origin: [number, number, number];
  row_direction: [number, number, number];
  column_direction: [number, number, number];
  /** curved: the top pixel of each column. */
  column_origins?: [number, number, number][];
  /** curved-sagittal, curved-coronal: the first pixel of each row. */
  row_origins?: [number, number, number][];
}

/** A rendered view: packed rows of int16 pixels. */
export interface Frame {
  width: number;
  height: number;
  /** mm per pixel. */
  spacingX: number;
  spacingY: number;
  pixels: Int16Array;
  /** With render(view, { geometry: true }). */
  geometry?: ViewGeometry;
}

export interface Window {
  width: number;
  level: number;
}
/** A preset name ('brain', 'bone', 'lung', 'soft'), "WIDTH,LEVEL" or {width, level}. */
export type WindowLike = 'brain' | 'bone' | 'lung' | 'soft' | string | Window;
export const WINDOW_PRESETS: Readonly<Record<'brain' | 'bone' | 'lung' | 'soft', Readonly<Window>>>;
export function parseWindow(window: WindowLike): Window;

/** The shape of the DOM's ImageData (a real ImageData in browsers). */
export interface ImageDataLike {
  readonly width: number;
  readonly height: number;
  readonly data: Uint8ClampedArray;
}

/** The flat form of a view that the module reads (for tests and workers). */
export function encodeView(view: View): { kind: ViewKind; slots: Float64Array; curve: number[] };

export interface RenderOptions {
  /** Write the pixels here (its first width * height voxels). */
  into?: Int16Array;
  /** Also give frame.geometry. */
  geometry?: boolean;
}

export class Volume {
  private constructor();
  readonly size: Vec3;
  readonly spacing: Vec3;
  readonly freed: boolean;
  /** The voxels in module memory, valid until the memory next grows. */
  voxels(): Int16Array;
  setSlicePositions(positions: readonly number[] | Float64Array): void;
  render(view: View, options?: RenderOptions): Frame;
  renderImage<T extends ImageDataLike = ImageData>(view: View, window?: WindowLike, options?: { into?: T }): T;
  /**
   * The window the volume opens with when none is asked for (the toolkit's
   * DefaultWindow, as in the command, the viewer and Python), from what the
   * file said: its modality, Hounsfield units, its own window [width, level].
   */
  defaultWindow(file?: { modality?: string; hounsfield?: boolean; window?: readonly [number, number] | null }): { width: number; level: number; source: string };
  /**
   * A frame of the viewer (`tarvelin view`) rendered by the server's own code:
   * the /api/frame query parameters in, the server's X-Tarvelin-Frame header
   * and pixels (Uint8Array for fmt u8, Int16Array for i16) out.
   */
  renderFrameRequest(params: Record<string, unknown> | URLSearchParams): { meta: Record<string, unknown> & { w: number; h: number }; pixels: Uint8Array | Int16Array };
  /** Releases the module memory; later calls throw. */
  free(): void;
}

export class Tarvelin {
  private constructor();
  /** The kernel level. */
  readonly level: Level;
  /** The build loaded. */
  readonly build: Build;
  /** The most threads a render can take (1 without threads). */
  readonly maxThreads: number;
  /** The threads each render takes, this one included. */
  readonly threads: number;
  /** Renders with n threads (1 to maxThreads) from now on; the pixels are the same for every n. */
  setThreads(n: number): void;
  /** The Emscripten module: the eleven exports as _MprMag etc., HEAP16, _malloc, _free. */
  readonly raw: any;
  /** A zero-filled volume, to fill through voxels(). */
  allocateVolume(geometry: Geometry): Volume;
  /** A volume holding a copy of voxels (columns x rows x slices, slice after slice). */
  createVolume(voxels: Int16Array, geometry: Geometry): Volume;
  /** The tarvelin command's built-in phantom; default 256 x 256 x 160 at 0.9 x 0.9 x 1.5 mm. */
  phantom(options?: { size?: Vec3; spacing?: Vec3 }): Volume;
  /** Window/level to 8-bit grey, exactly as the toolkit's ApplyWindow. */
  applyWindow(frame: Frame, window: WindowLike, into?: Uint8Array): Uint8Array;
  toImageData<T extends ImageDataLike = ImageData>(frame: Frame, window: WindowLike, into?: T): T;
  /** The same into the top left of image (at least the frame's size; its other pixels are kept). */
  windowIntoImage<T extends ImageDataLike>(frame: Frame, window: WindowLike, image: T): T;
}
