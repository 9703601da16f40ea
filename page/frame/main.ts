import { startCalmCheck } from './calm';
import { installErrorCapture } from './errors';
import { init } from './init';

installErrorCapture(window);
startCalmCheck();

init();
