import { registerHooks } from '../frame/hooks';
import { assignScenes, buildScenes } from './page';

registerHooks({ buildScenes, assignScenes });

export * from './page';
export * from './scenes';
export * from './terms';
