// Rectangle ROI: mean, SD, min, max of the stored values inside, its area
// in mm² and its pixel count.
import { registerTool } from './index.js';
import { corners, roiTool } from './roi.js';

const between = (x, X) => (X >= 0 ? x >= 0 && x <= X : x <= 0 && x >= X);
registerTool('rectangle', roiTool('rectangle', corners, (s, t, S, T) => between(s, S) && between(t, T), (S, T) => S * T));
